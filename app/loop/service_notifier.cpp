#include "loop/service_notifier.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>

namespace tarny {

ServiceNotifier::ServiceNotifier(std::string_view socket_address) {
    if (socket_address.empty() || socket_address.size() >= sizeof(sockaddr_un::sun_path)) return;
    if (socket_address[0] != '/' && socket_address[0] != '@') return;
    address_ = std::string(socket_address);
    if (address_[0] == '@') address_[0] = '\0';
    // Non-blocking: a service manager that reads slowly must never hold up the clock; a
    // watchdog ping that finds its queue full is dropped, and the next second sends another.
    socket_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

ServiceNotifier::~ServiceNotifier() {
    if (socket_ >= 0) ::close(socket_);
}

void ServiceNotifier::listening() {
    listening_ = true;
}

void ServiceNotifier::listen_failed(std::string_view reason) {
    std::string status = "STATUS=";
    status += reason;
    // One line: the protocol separates its assignments by line ends.
    for (char& c : status)
        if (c == '\n') c = ' ';
    send(status);
}

void ServiceNotifier::second_served() {
    if (!listening_) return;
    if (!ready_) {
        ready_ = true;
        send("READY=1");
    }
    send("WATCHDOG=1");
}

void ServiceNotifier::stopping() {
    send("STOPPING=1");
}

void ServiceNotifier::send(std::string_view message) {
    if (socket_ < 0) return;
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    address_.copy(to.sun_path, address_.size());
    // An abstract name's length is exactly its bytes; a path's includes its terminating zero.
    socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + address_.size() +
                                              (address_[0] == '\0' ? 0 : 1));
    ::sendto(socket_, message.data(), message.size(), MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&to), length);
}

}  // namespace tarny
