#include "support/fake_notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace tarny::test {

FakeNotifySocket::FakeNotifySocket(bool abstract) {
    static std::atomic<int> sequence{0};
    const std::string name =
        "tarny-notify-" + std::to_string(getpid()) + "-" + std::to_string(sequence++);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    socklen_t length = sizeof address;
    if (abstract) {
        address_ = "@" + name;
        name.copy(address.sun_path + 1, name.size());
        length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    } else {
        address_ = (std::filesystem::temp_directory_path() / name).string();
        path_ = address_;
        address_.copy(address.sun_path, sizeof address.sun_path - 1);
    }
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
        throw std::runtime_error("notify socket " + address_ + ": " + std::strerror(errno));
    }
}

FakeNotifySocket::~FakeNotifySocket() {
    ::close(fd_);
    if (path_) std::filesystem::remove(*path_);
}

std::optional<std::string> FakeNotifySocket::next(std::chrono::milliseconds timeout) {
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(timeout.count())) != 1) return std::nullopt;
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n < 0) return std::nullopt;
    return std::string(buffer, static_cast<size_t>(n));
}

std::vector<std::string> FakeNotifySocket::received(std::chrono::milliseconds quiet) {
    std::vector<std::string> messages;
    while (auto message = next(quiet))
        messages.push_back(std::move(*message));
    return messages;
}

}  // namespace tarny::test
