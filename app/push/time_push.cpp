#include "push/time_push.h"

#include "push/hub.h"
#include "push/messages.h"
#include "status/counters.h"

namespace tarny {

void f_websock_send_time(std::chrono::system_clock::time_point instant) {
    hub.f_Hub_Broadcast(make_time_message(instant));
    const auto wall_sent = std::chrono::system_clock::now();
    const auto sent = std::chrono::steady_clock::now();
    const auto second = std::chrono::floor<std::chrono::seconds>(instant);
    note_time_message(second.time_since_epoch().count(), wall_sent - second, sent);
}

}  // namespace tarny
