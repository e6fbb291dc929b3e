// tarny-probe: connects to a running server's WebSocket on loopback and prints the first
// messages it pushes, one per line. The package and container checks use it to see a server
// that they started push the time.
//
//   tarny-probe PORT COUNT [SECONDS]
//
// Exits 0 when COUNT messages came within SECONDS (10 by default), 1 when fewer came, 2 on a
// bad command line or when the connection could not be made.
#include "support/ws_client.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <exception>
#include <string_view>

namespace {

bool parse_number(std::string_view text, long& value) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc{} && end == text.data() + text.size() && value > 0;
}

}  // namespace

int main(int argc, char** argv) {
    long port = 0;
    long count = 0;
    long seconds = 10;
    if (argc < 3 || argc > 4 || !parse_number(argv[1], port) || port > 65535 ||
        !parse_number(argv[2], count) || (argc == 4 && !parse_number(argv[3], seconds))) {
        std::fputs("usage: tarny-probe PORT COUNT [SECONDS]\n", stderr);
        return 2;
    }
    try {
        tarny::test::WsClient client(static_cast<unsigned short>(port));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        for (long received = 0; received < count; ++received) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            auto message = client.next(std::max(left, std::chrono::milliseconds(0)));
            if (!message) {
                std::fprintf(stderr, "tarny-probe: %ld of %ld messages in %ld s\n", received, count,
                             seconds);
                return 1;
            }
            std::printf("%s\n", message->c_str());
            std::fflush(stdout);
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "tarny-probe: %s\n", error.what());
        return 2;
    }
    return 0;
}
