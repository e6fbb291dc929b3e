// The main loop's every-second push: the time message to every browser, and the note of when
// it left, which /healthz and /metrics read.
#pragma once

#include <chrono>

namespace tarny {

// Broadcasts the time message of the whole second `instant` and notes the second it carried
// and how late after that second began the message was handed to every connection.
void f_websock_send_time(std::chrono::system_clock::time_point instant);

}  // namespace tarny
