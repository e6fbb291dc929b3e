// Raw frames after a WebSocket handshake, sent to the whole HTTP server in this process over
// loopback: whatever the client sends, the server only ever writes well-formed server frames,
// ends the connection once the client has closed its side, and unregisters it from the hub.
#include "fuzz_check.h"
#include "net/http_server.h"
#include "net/routes.h"
#include "net/static_files.h"
#include "push/full_state.h"
#include "push/hub.h"
#include "push/snapshot.h"
#include "sample_tree.h"
#include "store/start_up_values.h"
#include "utf8_reference.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

using namespace tarny;

namespace {

HttpServer* server;

constexpr std::string_view kHandshake =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

int connect_to_server() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    FUZZ_CHECK(fd >= 0);
    timeval limit{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // A connect that had to wait (a SYN that met a closed connection's TIME_WAIT is sent
        // again after a second) is interrupted by libFuzzer's timer signal, and then goes on
        // by itself: wait until it is done.
        int error = errno;
        if (error == EINTR) {
            pollfd done{fd, POLLOUT, 0};
            int ready;
            while ((ready = poll(&done, 1, 10'000)) < 0 && errno == EINTR) {
            }
            socklen_t length = sizeof error;
            if (ready == 0) {
                error = ETIMEDOUT;
            } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                error = errno;
            }
        }
        if (error != 0) {
            char message[128];
            std::snprintf(message, sizeof message, "connect to the server failed: %s",
                          std::strerror(error));
            fuzz_fail(message);
        }
    }
    return fd;
}

void send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;  // libFuzzer's timer signal
        if (n <= 0) return;  // the server may close before it has read everything
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Everything the server sends until it closes; fails the run when it never does.
std::string read_to_end(int fd) {
    std::string all;
    char buffer[65536];
    for (;;) {
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        // A socket with a receive limit is not resumed after a signal, such as libFuzzer's
        // timer: read on.
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return all;
        if (n < 0) {
            FUZZ_CHECK(errno == ECONNRESET);  // a timeout means the server kept the connection
            return all;
        }
        all.append(buffer, static_cast<std::size_t>(n));
    }
}

// The server's frames: unmasked, no reserved bits, known opcodes, whole control frames, text
// that is UTF-8; nothing after a close frame. Only the last frame may be cut short.
void check_server_frames(std::string_view bytes) {
    bool closed = false;
    while (!bytes.empty()) {
        FUZZ_CHECK(!closed);
        if (bytes.size() < 2) return;
        auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
        bool fin = byte(0) & 0x80;
        unsigned rsv = byte(0) & 0x70, opcode = byte(0) & 0x0f;
        FUZZ_CHECK(rsv == 0);
        FUZZ_CHECK((byte(1) & 0x80) == 0);
        FUZZ_CHECK(opcode == 0x1 || opcode == 0x8 || opcode == 0x9 || opcode == 0xA);
        FUZZ_CHECK(fin);
        std::uint64_t length = byte(1) & 0x7f;
        std::size_t header = 2;
        if (length == 126) {
            if (bytes.size() < 4) return;
            length = (std::uint64_t{byte(2)} << 8) | byte(3);
            header = 4;
        } else if (length == 127) {
            if (bytes.size() < 10) return;
            length = 0;
            for (int i = 2; i < 10; ++i)
                length = (length << 8) | byte(i);
            header = 10;
        }
        if (opcode >= 0x8) FUZZ_CHECK(length <= 125);
        if (bytes.size() - header < length) return;
        std::string_view payload = bytes.substr(header, length);
        if (opcode == 0x1) FUZZ_CHECK(fuzz::repaired_utf8(payload) == payload);
        if (opcode == 0x8) {
            closed = true;
            FUZZ_CHECK(payload.size() != 1);
        }
        bytes.remove_prefix(header + length);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    int null = open("/dev/null", O_WRONLY);  // the request, hub and endpoint log lines
    dup2(null, STDOUT_FILENO);
    external_data_method = "direct";
    platform_os = "debian";
    platform_arch = "amd64";
    platform_version = "2.2.0";
    static FileTree tree(fuzz::kSampleFiles);
    static Router router = make_router(tree, {make_snapshot_json, f_websock_send_TickerC_5sec});
    server = new HttpServer(router);
    FUZZ_CHECK(!server->listen("0"));
    server->start(2);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fd = connect_to_server();
    send_all(fd, kHandshake);
    std::string answer;
    char c;
    while (!answer.ends_with("\r\n\r\n")) {
        ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n != 1) break;
        answer += c;
    }
    if (!answer.starts_with("HTTP/1.1 101")) {
        std::fprintf(stderr, "handshake answered: %s (%s)\n", answer.c_str(), strerror(errno));
    }
    FUZZ_CHECK(answer.starts_with("HTTP/1.1 101"));

    send_all(fd, std::string_view(reinterpret_cast<const char*>(data), size));
    shutdown(fd, SHUT_WR);
    check_server_frames(read_to_end(fd));
    close(fd);

    // The connection is gone from the hub soon after it ended.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    while (hub.client_count() != 0) {
        FUZZ_CHECK(std::chrono::steady_clock::now() < deadline);
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return 0;
}
