// The service manager's notify protocol, as systemd speaks it: one datagram per state change
// to the socket named by $NOTIFY_SOCKET. The service is reported ready once it listens and its
// main loop serves whole seconds, the watchdog is fed by every second served, and stopping is
// reported when the shutdown begins. Without a notify socket (a terminal, a container) nothing
// is sent.
//
// The datagrams are written here rather than through libsystemd: the protocol is one text
// datagram, and the amd64, arm64 and container builds need no further library for it.
#pragma once

#include <string>
#include <string_view>

namespace tarny {

class ServiceNotifier {
  public:
    // `socket_address` is $NOTIFY_SOCKET's value: a path, or an abstract name after "@";
    // empty for none.
    explicit ServiceNotifier(std::string_view socket_address);
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    // The listener is bound: the next second served reports the service ready.
    void listening();
    // The listen failed: the service never reports ready, so the service manager's start
    // limit ends this start and its restart rule tries again. The reason goes to its status.
    void listen_failed(std::string_view reason);
    // The main loop served a whole second: READY=1 the first time after listening, and
    // WATCHDOG=1 each time once ready.
    void second_served();
    // The graceful shutdown begins.
    void stopping();

  private:
    void send(std::string_view message);

    int socket_ = -1;
    std::string address_;  // as sockaddr_un's sun_path holds it ('\0' first when abstract)
    bool listening_ = false;
    bool ready_ = false;
};

}  // namespace tarny
