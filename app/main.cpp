// tarny-server: start-up, the route set-up and the scheduling main loop.
#include "collect/accuracy.h"
#include "collect/radar.h"
#include "collect/weather.h"
#include "collect/workers.h"
#include "command_line.h"
#include "config_file.h"
#include "core/log.h"
#include "net/http_server.h"
#include "net/routes.h"
#include "platform.h"
#include "push/hub.h"
#include "push/push.h"
#include "settings.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <csignal>
#include <ctime>
#include <optional>
#include <random>
#include <vector>

using namespace tarny;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

constexpr int kIoThreads = 2;
constexpr auto kShutdownLimit = 5s;

long long unix_seconds_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(system_clock::now().time_since_epoch())
        .count();
}

// ---- start-up ----

void load_start_up_values(int argc, char** argv, std::string& port) {
    std::vector<std::string> args(argv + 1, argv + argc);
    CommandLineResult command_line = parse_command_line(args);
    if (command_line.outcome == CommandLineResult::kHelp) {
        log_err(usage_text("tarny-server"));
        std::exit(0);
    }
    if (command_line.outcome == CommandLineResult::kError) {
        log_err(command_line.error + "\n" + usage_text("tarny-server"));
        std::exit(2);
    }
    const CommandLine& options = command_line.options;
    std::string version(build_version());
    if (options.show_version) {
        logf("# build version: {}\n", version);
        std::exit(0);
    }

    platform_version = version;
    platform_arch = kBuildArch;
    DistroResult distro = detectLinuxDistro();
    platform_os = distro.id.value_or("unknown");
    logf("# platform_os={} platform_arch={} platform_version={} \n", platform_os, platform_arch,
         platform_version);
    logf("# we are using this config file: {} \n", options.config_path);

    std::string read_error;
    std::optional<std::string> content = read_whole_file(options.config_path, read_error);
    if (!content) fatal(read_error);
    ConfigResult config = parse_config(*content, [](const std::string& line) { log_out(line); });
    if (!config.ok()) fatal(config.error);
    external_data_method = config.config.external_data_method;
    external_data_url = config.config.external_data_url;
    global_weather_points = std::move(config.config.weather_points);
    settings = read_settings_from_environment();
    port = options.port;
}

// Open files bound how many browsers can connect: take all the system allows us.
void raise_open_file_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// ---- the periodic handlers ----

void f_http_get_TickerA_1min() {
    logf("# f_http_get_TickerA_1min: time_unix_secs={} ...\n", unix_seconds_now());
    if (external_data_method == "direct") start_background(fa_http_get_weather_direct);
    f_http_get_accuracy();
}

void f_http_get_TickerB_5min() {
    logf("# f_http_get_TickerB_5min: time_unix_secs={} ...\n", unix_seconds_now());
    start_background(fa_http_get_buienradar);
}

// A periodic timer: it first falls due one period after it was made and keeps that phase;
// it holds at most one pending tick, so ticks missed while busy are dropped, not made up.
struct Ticker {
    steady_clock::duration period;
    steady_clock::time_point due = steady_clock::now() + period;

    bool ready(steady_clock::time_point now) const { return now >= due; }
    void take(steady_clock::time_point now) {
        while (due <= now)
            due += period;
    }
};

// ---- the main loop ----

enum class Event { kSecond, kTickerA, kTickerB, kTickerC, kSignal };

void run_main_loop(const sigset_t& signals) {
    // A whole second is due to the microsecond: the kernel's default timer slack would let
    // this thread's waits run up to 50 µs long to save wakeups.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    // Even so, a timed wait wakes a few hundred microseconds late on virtual machines, so the
    // wait for a whole second ends this much before it and the rest is spent spinning.
    constexpr auto kSpinBeforeSecond = 500us;
    Ticker ticker_a_1min{60s}, ticker_b_5min{300s}, ticker_c_5sec{5s};
    std::mt19937 random{std::random_device{}()};
    // A whole second that was ready but lost the draw to another event in its turn; it is
    // still sent if the next turn begins within that same second.
    std::optional<system_clock::time_point> passed_over_second;
    bool signalled = false;

    for (;;) {
        auto now = system_clock::now();
        auto this_second = std::chrono::floor<std::chrono::seconds>(now);
        system_clock::time_point next_second = this_second + 1s;
        if (passed_over_second && *passed_over_second != this_second) passed_over_second.reset();

        // Wait for the earliest event; the signal watch and the timers are one wait.
        auto steady_now = steady_clock::now();
        auto wait = std::min<steady_clock::duration>(
            {next_second - now - kSpinBeforeSecond, ticker_a_1min.due - steady_now,
             ticker_b_5min.due - steady_now, ticker_c_5sec.due - steady_now});
        if (passed_over_second || signalled) wait = 0s;
        wait = std::max<steady_clock::duration>(wait, 0s);
        auto wait_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        timespec timeout{static_cast<time_t>(wait_ns / 1'000'000'000),
                         static_cast<long>(wait_ns % 1'000'000'000)};
        // A signal taken from the kernel stays pending here until a turn chooses it.
        if (sigtimedwait(&signals, nullptr, &timeout) > 0) signalled = true;
        for (auto left = next_second - system_clock::now(); left > 0s && left <= kSpinBeforeSecond;
             left = next_second - system_clock::now()) {
        }

        std::vector<Event> ready;
        steady_now = steady_clock::now();
        system_clock::time_point second_instant = passed_over_second.value_or(next_second);
        if (passed_over_second || system_clock::now() >= next_second)
            ready.push_back(Event::kSecond);
        if (ticker_a_1min.ready(steady_now)) ready.push_back(Event::kTickerA);
        if (ticker_b_5min.ready(steady_now)) ready.push_back(Event::kTickerB);
        if (ticker_c_5sec.ready(steady_now)) ready.push_back(Event::kTickerC);
        if (signalled) ready.push_back(Event::kSignal);
        if (ready.empty()) continue;  // woke a little early by the wall clock

        Event chosen = ready[std::uniform_int_distribution<size_t>(0, ready.size() - 1)(random)];
        passed_over_second.reset();
        if (chosen != Event::kSecond && ready.front() == Event::kSecond) {
            passed_over_second = second_instant;
        }
        switch (chosen) {
            case Event::kSecond:
                hub.f_Hub_Broadcast(make_time_message(second_instant));
                break;
            case Event::kTickerC:
                ticker_c_5sec.take(steady_now);
                f_websock_send_TickerC_5sec();
                if (external_data_method == "indirect") {
                    start_background(fa_http_get_weather_indirect);
                }
                break;
            case Event::kTickerB:
                ticker_b_5min.take(steady_now);
                f_http_get_TickerB_5min();
                break;
            case Event::kTickerA:
                ticker_a_1min.take(steady_now);
                f_http_get_TickerA_1min();
                break;
            case Event::kSignal:
                return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string port;
    load_start_up_values(argc, argv, port);
    raise_open_file_limit();

    FileTree application(embedded_webui_files());
    Router router = make_router(application);

    // SIGINT and SIGTERM are taken only by the main loop's wait: block them before any
    // thread starts, so every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    start_workers();
    HttpServer server(router);
    if (auto error = server.listen(port)) {
        logf("❌ {} server error: {}\n", kRouterName, *error);
    }
    server.start(kIoThreads);

    f_http_get_TickerA_1min();
    f_http_get_TickerB_5min();
    run_main_loop(signals);
    request_workers_stop();

    log_out("\nShutting down gracefully...\n");
    if (auto error = server.shutdown(kShutdownLimit)) {
        logf("❌ {} shutdown error: {}\n", kRouterName, *error);
    }
    log_out("👋 Clean exit. Goodbye!\n");
    close_log_output();
    // Signals stay blocked: a second one during shutdown is absorbed. Collector runs are
    // asked to stop and connections still open end here, without further output.
    stop_workers();
    server.stop();
    return 0;
}
