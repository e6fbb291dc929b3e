// A plain TCP connection to a loopback port, for the bytes that well-behaved clients never
// send: requests dripped a byte at a time, broken WebSocket frames, peers that stop reading.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarny::test {

// A browser's WebSocket upgrade request without an Origin header, with the RFC's sample key.
inline constexpr std::string_view kWebSocketUpgrade =
    "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

struct ConnectOptions {
    // A non-blocking socket returns from connect at once; the server completes it later.
    bool blocking = true;
    // The receive buffer (SO_RCVBUF) asked for before connecting; 0 leaves the system's.
    int receive_buffer = 0;
};

class RawSocket {
  public:
    explicit RawSocket(std::uint16_t port, ConnectOptions options = {});
    ~RawSocket();
    RawSocket(RawSocket&& other) noexcept;
    RawSocket(const RawSocket&) = delete;
    RawSocket& operator=(const RawSocket&) = delete;
    RawSocket& operator=(RawSocket&&) = delete;

    bool ok() const { return error_ == 0; }
    int error() const { return error_; }  // the errno of a failed connect
    int fd() const { return fd_; }

    // Sends all of `bytes`; false when the connection failed first.
    bool send_bytes(std::string_view bytes);
    // Ends this side's sending; the peer reads the end of the stream.
    void shutdown_sending();
    // What the peer sends until it closes, or until `limit` passes (then `closed` is false).
    std::string read_until_closed(std::chrono::milliseconds limit, bool& closed);
    // Appends to `received` what has come, without waiting; true once the peer has closed (or
    // the connection failed).
    bool read_available(std::string& received);
    // Reads up to the end of an HTTP header block, not a byte further.
    std::string read_header_block(std::chrono::milliseconds limit);
    // Sends kWebSocketUpgrade and returns the answer's header block, which begins with
    // "HTTP/1.1 101 " when the connection is a WebSocket now.
    std::string upgrade(std::chrono::milliseconds limit = std::chrono::seconds(5));

  private:
    int fd_ = -1;
    int error_ = 0;
};

}  // namespace tarny::test
