// The real executable with standard output on a pipe whose reader goes away, as when a
// `docker logs -f` or a `| head` ends: every later log line fails to be written and is
// dropped, and the server goes on serving until a signal ends it normally.
#include "support/process.h"
#include "support/test_support.h"
#include "support/ws_client.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tarny::test {
namespace {

using namespace std::chrono_literals;

// The server started with standard output on a pipe of ours and standard error in a file.
class ServerOnPipe {
  public:
    ServerOnPipe(unsigned short port, const std::string& config, const std::string& err_path) {
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attributes, &none);
        // SIGPIPE as a shell would leave it: the default action, which ends the process.
        sigset_t pipe_default;
        sigemptyset(&pipe_default);
        sigaddset(&pipe_default, SIGPIPE);
        posix_spawnattr_setsigdefault(&attributes, &pipe_default);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

        std::string nowhere = "http://127.0.0.1:" + std::to_string(free_port());
        std::string ntp = "127.0.0.1:" + std::to_string(free_port());
        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e)
            env.emplace_back(*e);
        for (const char* name : {"TARNY_OPEN_METEO_BASE_URL=", "TARNY_SENSOR_SERVICE_BASE_URL=",
                                 "TARNY_RADAR_SERVICE_BASE_URL="})
            env.push_back(name + nowhere);
        env.push_back("TARNY_NTP_HOST=" + ntp);
        env.push_back("TARNY_NTP_FALLBACK_HOST=" + ntp);
        std::vector<std::string> args = {TARNY_SERVER_PATH, "-p", std::to_string(port), "-c",
                                         config};
        std::vector<char*> argv, envp;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        int rc =
            posix_spawn(&pid_, TARNY_SERVER_PATH, &actions, &attributes, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close(out[1]);
        out_ = out[0];
        if (rc != 0) throw std::runtime_error("posix_spawn");
    }
    ~ServerOnPipe() {
        close_reader();
        if (!status_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }

    // Reads standard output until `text` has come or `timeout` passes.
    std::string read_until(const std::string& text, std::chrono::milliseconds timeout) {
        std::string all;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        while (all.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            char buffer[4096];
            ssize_t n = read(out_, buffer, sizeof buffer);
            if (n <= 0) break;
            all.append(buffer, static_cast<size_t>(n));
        }
        return all;
    }
    void close_reader() {
        if (out_ >= 0) close(out_);
        out_ = -1;
    }
    void signal(int signo) { kill(pid_, signo); }
    bool running() { return !exit_status(0ms); }
    // The exit status, or -N when a signal N ended it; nothing while it still runs.
    std::optional<int> exit_status(std::chrono::milliseconds timeout) {
        wait_until(
            [&] {
                int status = 0;
                if (status_ || waitpid(pid_, &status, WNOHANG) != pid_) return status_.has_value();
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
                return true;
            },
            timeout);
        return status_;
    }

  private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::optional<int> status_;
};

TEST(LogReaderProcess, AReaderThatGoesAwayDoesNotEndTheServer) {
    const unsigned short port = free_port();
    const std::string config = write_temp_file(
        "log-reader.json",
        R"({"external_data_method": "direct", "external_data_url": "", "weather_points": []})");
    const std::string err_path = testing::TempDir() + "log-reader-stderr.txt";
    ServerOnPipe server(port, config, err_path);
    ASSERT_NE(server.read_until("# platform_os=", 10s).find("# platform_os="), std::string::npos);
    server.close_reader();

    // Every request and every browser writes log lines, which now have nowhere to go.
    ASSERT_TRUE(wait_until([&] { return http_get(port, "/api/data").status == 200; }, 10s))
        << "exit status " << server.exit_status(0ms).value_or(999);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(http_get(port, "/api/data").status, 200u);
    {
        WsClient browser(port);
        EXPECT_TRUE(browser.wait_for(R"({"external_data_url":""})", 5s));
        // The clock goes on, its whole seconds pushed while their log has no reader.
        bool ticked = false;
        for (auto deadline = std::chrono::steady_clock::now() + 3s;
             !ticked && std::chrono::steady_clock::now() < deadline;) {
            auto message = browser.next(500ms);
            ticked = message && message->starts_with(R"({"time":)");
        }
        EXPECT_TRUE(ticked);
    }
    EXPECT_EQ(http_get(port, "/").status, 200u);
    ASSERT_TRUE(server.running()) << "exit status " << server.exit_status(0ms).value_or(999);

    server.signal(SIGTERM);
    EXPECT_EQ(server.exit_status(6s), 0);
    std::ostringstream err;
    err << std::ifstream(err_path).rdbuf();
    EXPECT_EQ(err.str(), "");
}

}  // namespace
}  // namespace tarny::test
