// The real executable with no NTP server anywhere: the start-up measurement ends in its notice
// and warning lines, and a browser that connects afterwards gets {"accuracy":9901}.
#include "support/fake_ntp_server.h"

#include <gtest/gtest.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

extern char** environ;

namespace tarny {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::max<long long>(left, 0));
}

// A loopback TCP port on which nothing listens (it was free a moment ago).
std::uint16_t unused_tcp_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length);
    ::close(fd);
    return ntohs(a.sin_port);
}

// tarny-server as a child process, its standard output read through a pipe.
class ServerProcess {
  public:
    ServerProcess(const std::vector<std::string>& args,
                  const std::vector<std::pair<std::string, std::string>>& overrides) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        read_fd_ = out[0];

        std::vector<std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            std::string entry = *e;
            bool replaced = false;
            for (const auto& [name, value] : overrides)
                replaced |= entry.starts_with(name + "=");
            if (!replaced) env.push_back(entry);
        }
        for (const auto& [name, value] : overrides)
            env.push_back(name + "=" + value);

        std::vector<char*> argv{const_cast<char*>(TARNY_SERVER_PATH)};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        if (posix_spawn(&pid_, TARNY_SERVER_PATH, &actions, nullptr, argv.data(), envp.data()) !=
            0) {
            pid_ = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
    }

    ~ServerProcess() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (read_fd_ >= 0) ::close(read_fd_);
    }

    bool started() const { return pid_ > 0; }
    const std::string& output() const { return output_; }

    // Reads standard output until it holds `line` as a whole line, or until `deadline`.
    bool wait_for_line(const std::string& line, Clock::time_point deadline) {
        for (;;) {
            if (contains_line(line)) return true;
            pollfd p{read_fd_, POLLIN, 0};
            if (::poll(&p, 1, remaining_ms(deadline)) <= 0) return contains_line(line);
            char buffer[4096];
            ssize_t n = ::read(read_fd_, buffer, sizeof buffer);
            if (n <= 0) return contains_line(line);  // the process closed its output
            output_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // SIGTERM, then reaps the process; its exit status, or nothing if it did not end in time.
    std::optional<int> terminate(std::chrono::milliseconds limit) {
        int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
        ::kill(pid_, SIGTERM);
        pollfd p{pidfd, POLLIN, 0};
        bool ended = ::poll(&p, 1, static_cast<int>(limit.count())) > 0;
        ::close(pidfd);
        if (!ended) return std::nullopt;
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
    }

  private:
    bool contains_line(const std::string& line) const {
        return output_.starts_with(line) || output_.find("\n" + line) != std::string::npos;
    }

    pid_t pid_ = -1;
    int read_fd_ = -1;
    std::string output_;
};

// A WebSocket client whose every step has a time limit.
class WsClient {
  public:
    bool connect(std::uint16_t port, Clock::time_point deadline) {
        namespace net = boost::asio;
        bool ok = false;
        net::ip::tcp::endpoint server(net::ip::make_address("127.0.0.1"), port);
        ws_.next_layer().async_connect(server, [&](boost::system::error_code ec) {
            if (ec) return;
            ws_.async_handshake("127.0.0.1:" + std::to_string(port), "/ws",
                                [&](boost::system::error_code ec2) { ok = !ec2; });
        });
        run_until(deadline);
        return ok;
    }

    // The next text message, or nothing when none came before `deadline`.
    std::optional<std::string> read(Clock::time_point deadline) {
        std::optional<std::string> message;
        buffer_.clear();
        ws_.async_read(buffer_, [&](boost::system::error_code ec, std::size_t) {
            if (!ec) message = boost::beast::buffers_to_string(buffer_.data());
        });
        run_until(deadline);
        return message;
    }

  private:
    void run_until(Clock::time_point deadline) {
        io_.restart();
        io_.run_until(deadline);
        if (!io_.stopped()) {  // the limit passed with an operation still waiting
            boost::system::error_code ignored;
            ws_.next_layer().close(ignored);
            io_.restart();
            io_.run();
        }
    }

    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws_{io_};
    boost::beast::flat_buffer buffer_;
};

TEST(AccuracyProcess, WithoutAnyNtpServerStartUpReportsAndPushes9901) {
    const std::string ntp_host = "127.0.0.1:" + std::to_string(test::unused_udp_port());
    const std::string ntp_fallback = "127.0.0.1:" + std::to_string(test::unused_udp_port());
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(unused_tcp_port());
    const std::uint16_t http_port = unused_tcp_port();

    const std::string config =
        testing::TempDir() + "tarny-accuracy-process-" + std::to_string(::getpid()) + ".json";
    std::ofstream(config) << R"({"external_data_method": "direct", "external_data_url": "", )"
                          << R"("weather_points": []})";

    const auto start = Clock::now();
    ServerProcess server({"-p", std::to_string(http_port), "-c", config},
                         {{"TARNY_NTP_HOST", ntp_host},
                          {"TARNY_NTP_FALLBACK_HOST", ntp_fallback},
                          {"TARNY_OPEN_METEO_BASE_URL", nowhere},
                          {"TARNY_SENSOR_SERVICE_BASE_URL", nowhere},
                          {"TARNY_RADAR_SERVICE_BASE_URL", nowhere}});
    ASSERT_TRUE(server.started());

    // Both queries end at once ("port unreachable"); the bound is that of two silent hosts.
    const std::string notice = "# f_http_get_accuracy() (notice) NTP query found no daemon on " +
                               ntp_host + ", trying '" + ntp_fallback +
                               "' in case we are inside a Container ...";
    const std::string warning = "f_http_get_accuracy() (warning) ntp.Query('" + ntp_fallback +
                                "') : read udp " + ntp_fallback + ": Connection refused ";
    const auto bound = start + 12s;
    EXPECT_TRUE(server.wait_for_line(warning + "\n", bound)) << server.output();
    const std::string& output = server.output();
    const auto notice_at = output.find(notice + "\n");
    ASSERT_NE(notice_at, std::string::npos) << output;
    EXPECT_LT(notice_at, output.find(warning + "\n"));
    EXPECT_EQ(output.find("Root Dispersion"), std::string::npos);
    // The 5-minute handler's line follows the end of the measurement, and so its stored text.
    ASSERT_TRUE(server.wait_for_line("# f_http_get_TickerB_5min: time_unix_secs=", bound))
        << server.output();

    // A browser arriving now gets the full state, accuracy before the platform values.
    WsClient browser;
    ASSERT_TRUE(browser.connect(http_port, Clock::now() + 5s)) << server.output();
    const auto push_deadline = Clock::now() + 5s;
    std::vector<std::string> received;
    while (auto message = browser.read(push_deadline)) {
        received.push_back(*message);
        if (message->starts_with(R"({"external_data_url":)")) break;
    }
    ASSERT_FALSE(received.empty());
    EXPECT_TRUE(received.back().starts_with(R"({"external_data_url":)"));
    const bool has_accuracy =
        std::find(received.begin(), received.end(), R"({"accuracy":9901})") != received.end();
    EXPECT_TRUE(has_accuracy) << testing::PrintToString(received);

    server.terminate(6s);
    std::filesystem::remove(config);
}

}  // namespace
}  // namespace tarny
