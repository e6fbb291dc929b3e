// Raw frames after a WebSocket handshake, sent to the whole HTTP server in this process over
// loopback: whatever the client sends, the server only ever writes well-formed server frames,
// ends the connection once the client has closed its side, and unregisters it from the hub.
#include "fuzz_check.h"
#include "push/hub.h"
#include "support/raw_socket.h"
#include "support/test_server.h"
#include "support/ws_frames.h"
#include "utf8_reference.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

using namespace tarny;
using namespace tarny::test;

namespace {

TestServer* server;

// What the server may put in a frame's header: no mask, no reserved bit, a known opcode, a
// final frame (it never fragments), and control frames short enough to be whole.
void check_server_header(const FrameHeader& header) {
    FUZZ_CHECK(header.rsv_bits == 0);
    FUZZ_CHECK(!header.masked);
    FUZZ_CHECK(header.opcode == kTextFrame || header.opcode == kCloseFrame ||
               header.opcode == kPingFrame || header.opcode == kPongFrame);
    FUZZ_CHECK(header.fin);
    if (header.opcode >= kCloseFrame) FUZZ_CHECK(header.length <= 125);
}

// The server's frames: well-formed headers, text that is UTF-8, a close frame with a code if
// any payload, and nothing after the close frame. Only the last frame may be cut short.
void check_server_frames(std::string_view bytes) {
    std::size_t rest = 0;
    auto frames = read_frames(bytes, &rest);
    bool closed = false;
    for (const Frame& frame : frames) {
        FUZZ_CHECK(!closed);
        check_server_header(frame.header);
        if (frame.header.opcode == kTextFrame) {
            FUZZ_CHECK(fuzz::repaired_utf8(frame.payload) == frame.payload);
        }
        if (frame.header.opcode == kCloseFrame) {
            closed = true;
            FUZZ_CHECK(frame.payload.size() != 1);
        }
    }
    if (rest == 0) return;
    FUZZ_CHECK(!closed);
    if (auto cut = read_frame_header(bytes.substr(bytes.size() - rest))) check_server_header(*cut);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    int null = open("/dev/null", O_WRONLY);  // the request, hub and endpoint log lines
    dup2(null, STDOUT_FILENO);
    reset_server_globals();
    server = new TestServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    RawSocket client(server->port());
    if (!client.ok()) {
        char message[128];
        std::snprintf(message, sizeof message, "connect to the server failed: %s",
                      std::strerror(client.error()));
        fuzz_fail(message);
    }
    std::string answer = client.upgrade(std::chrono::seconds(10));
    if (!answer.starts_with("HTTP/1.1 101")) {
        std::fprintf(stderr, "handshake answered: %s\n", answer.c_str());
    }
    FUZZ_CHECK(answer.starts_with("HTTP/1.1 101"));

    // The server may close before it has read everything.
    client.send_bytes(std::string_view(reinterpret_cast<const char*>(data), size));
    client.shutdown_sending();
    bool closed = false;
    std::string sent = client.read_until_closed(std::chrono::seconds(10), closed);
    FUZZ_CHECK(closed);  // else the server kept the connection after the client's end
    check_server_frames(sent);

    // The connection is gone from the hub soon after it ended.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (hub.client_count() != 0) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return 0;
}
