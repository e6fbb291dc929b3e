// tarny-server: start-up, the route set-up, the scheduler's actions and the shutdown.
#include "collect/accuracy.h"
#include "collect/radar.h"
#include "collect/weather.h"
#include "collect/workers.h"
#include "core/log.h"
#include "loop/scheduler.h"
#include "loop/service_notifier.h"
#include "loop/signal_clock.h"
#include "net/http_server.h"
#include "net/routes.h"
#include "push/arrival_push.h"
#include "push/full_state.h"
#include "push/hub.h"
#include "push/snapshot.h"
#include "push/time_push.h"
#include "startup/command_line.h"
#include "startup/config_file.h"
#include "startup/platform.h"
#include "startup/settings_table.h"
#include "status_report.h"

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <optional>
#include <vector>

using namespace tarny;
using namespace std::chrono_literals;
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
    SettingsResult read = read_settings_from_environment();
    if (!read.ok()) fatal(read.error);
    settings = std::move(read.settings);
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

// The 1-minute handler: a direct weather run in direct mode, then the clock's accuracy. The
// measurement may wait for silent NTP hosts for ten seconds and more, so it runs on a worker,
// and the clock goes on meanwhile; while one still runs, the tick starts no other.
void f_http_get_TickerA_1min() {
    logf("# f_http_get_TickerA_1min: time_unix_secs={} ...\n", unix_seconds_now());
    if (external_data_method == "direct") start_background(fa_http_get_weather_direct);
    start_accuracy_measurement();
}

// The 5-minute handler: starts a radar run.
void f_http_get_TickerB_5min() {
    logf("# f_http_get_TickerB_5min: time_unix_secs={} ...\n", unix_seconds_now());
    start_background(fa_http_get_buienradar);
}

// The loop's actions: the time message every whole second, the full-state push every
// 5 seconds (and in indirect mode an indirect weather run), the collectors on their periods.
// Only a loop that keeps serving seconds keeps the service manager's watchdog fed.
SchedulerActions periodic_actions(ServiceNotifier& service) {
    return {
        .every_second =
            [&service](system_clock::time_point second) {
                f_websock_send_time(second);
                service.second_served();
            },
        .every_5_seconds =
            [] {
                f_websock_send_TickerC_5sec();
                if (external_data_method == "indirect") {
                    start_background(fa_http_get_weather_indirect);
                }
            },
        .every_minute = f_http_get_TickerA_1min,
        .every_5_minutes = f_http_get_TickerB_5min,
    };
}

}  // namespace

int main(int argc, char** argv) {
    // A log reader that goes away (a closed pipe, a stopped `docker logs`) must not end the
    // server: its writes fail instead, and the lines are dropped.
    std::signal(SIGPIPE, SIG_IGN);
    std::string port;
    load_start_up_values(argc, argv, port);
    raise_open_file_limit();

    FileTree application(embedded_webui_files());
    // Outlives the server below, whose I/O threads run the hook.
    ArrivalPush arrival_push(settings.new_connection_push);
    // The server serves the routes set here before it starts; /metrics reads its connections.
    Router router;
    HttpServer server(router);
    router = make_router(
        application,
        {make_snapshot_json,
         [&arrival_push](const auto& connection, const auto& client_address) {
             arrival_push.on_open(connection, client_address);
         },
         make_health_report,
         [&server] {
             return make_metrics_text({server.open_connections(), server.connection_cap()});
         }});
    router.allow_hosts(settings.allowed_hosts);

    // SIGINT and SIGTERM are taken only by the main loop's wait: block them before any
    // thread starts, so every thread inherits the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    const char* notify_socket = std::getenv("NOTIFY_SOCKET");
    ServiceNotifier service(notify_socket != nullptr ? notify_socket : "");
    start_workers();
    // A failed listen leaves the process running, but it is never reported ready: under a
    // service manager the start then fails and is tried again until the port is free.
    if (auto error = server.listen(port)) {
        logf("❌ {} server error: {}\n", kRouterName, *error);
        service.listen_failed(*error);
    } else {
        service.listening();
    }
    server.start(kIoThreads);

    f_http_get_TickerA_1min();
    f_http_get_TickerB_5min();
    SignalClock clock(signals);
    Scheduler scheduler(clock, periodic_actions(service));
    scheduler.run();
    request_workers_stop();

    service.stopping();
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
