// tarny-probe: connects to a running server's WebSocket on loopback and prints the messages it
// pushes, one per line. The package and container checks use it to see a server that they
// started push the time; the booted-systemd check follows a server across its restarts.
//
//   tarny-probe PORT COUNT [SECONDS]
//       prints the first COUNT messages. Exits 0 when COUNT messages came within SECONDS (10 by
//       default), 1 when fewer came, 2 on a bad command line or when the connection could not
//       be made.
//
//   tarny-probe --follow PORT SECONDS
//       follows the server for SECONDS as a page that reconnects on its own: every message is
//       printed after the time it came, in milliseconds since the epoch ("<ms> <message>"), and
//       after a close it tries to connect again every 100 ms. Events are lines of their own:
//       "# connected <ms>" for the first connection, "# closed <ms>", "# reconnected <ms>".
//       Exits 0 when a connection was made at all, 1 when none was, 2 on a bad command line.
#include "support/ws_client.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool parse_number(std::string_view text, long& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() && value > 0;
}

long long epoch_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::chrono::milliseconds left_until(Clock::time_point deadline) {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
                    0ms);
}

int print_first(unsigned short port, long count, long seconds) {
    tarny::test::WsClient client(port);
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    for (long received = 0; received < count; ++received) {
        auto message = client.next(left_until(deadline));
        if (!message) {
            std::fprintf(stderr, "tarny-probe: %ld of %ld messages in %ld s\n", received, count,
                         seconds);
            return 1;
        }
        std::printf("%s\n", message->c_str());
        std::fflush(stdout);
    }
    return 0;
}

int follow(unsigned short port, long seconds) {
    // A restarting server refuses connections at once, so a retry every 100 ms finds the new
    // one within 100 ms of its listening.
    constexpr auto kRetry = 100ms;
    const auto deadline = Clock::now() + std::chrono::seconds(seconds);
    std::unique_ptr<tarny::test::WsClient> client;
    bool connected_before = false;
    while (Clock::now() < deadline) {
        if (!client) {
            try {
                client = std::make_unique<tarny::test::WsClient>(port);
            } catch (const std::exception&) {
                std::this_thread::sleep_for(
                    std::min<std::chrono::milliseconds>(kRetry, left_until(deadline)));
                continue;
            }
            std::printf("# %s %lld\n", connected_before ? "reconnected" : "connected", epoch_ms());
            std::fflush(stdout);
            connected_before = true;
        }
        // Short waits, so a close is noticed within 100 ms as well.
        if (auto message =
                client->next(std::min<std::chrono::milliseconds>(kRetry, left_until(deadline)))) {
            std::printf("%lld %s\n", epoch_ms(), message->c_str());
            std::fflush(stdout);
        } else if (client->closed()) {
            std::printf("# closed %lld\n", epoch_ms());
            std::fflush(stdout);
            client.reset();
        }
    }
    return connected_before ? 0 : 1;
}

void usage() {
    std::fputs(
        "usage: tarny-probe PORT COUNT [SECONDS]\n"
        "       tarny-probe --follow PORT SECONDS\n",
        stderr);
}

}  // namespace

int main(int argc, char** argv) {
    long port = 0;
    long count = 0;
    long seconds = 10;
    if (argc >= 2 && std::string_view(argv[1]) == "--follow") {
        if (argc != 4 || !parse_number(argv[2], port) || port > 65535 ||
            !parse_number(argv[3], seconds)) {
            usage();
            return 2;
        }
        return follow(static_cast<unsigned short>(port), seconds);
    }
    if (argc < 3 || argc > 4 || !parse_number(argv[1], port) || port > 65535 ||
        !parse_number(argv[2], count) || (argc == 4 && !parse_number(argv[3], seconds))) {
        usage();
        return 2;
    }
    try {
        return print_first(static_cast<unsigned short>(port), count, seconds);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tarny-probe: %s\n", error.what());
        return 2;
    }
}
