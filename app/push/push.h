// The texts pushed to browsers and the full-state push that sends every stored value.
#pragma once

#include <chrono>
#include <string>

namespace tarny {

// {"time":N}, or {"time":N,"date":N} when `instant` is 00:00:00 in the local time zone.
std::string make_time_message(std::chrono::system_clock::time_point instant);

// Sends every stored value once, each as a message of its own, to every browser.
void f_websock_send_TickerC_5sec();
void f_websock_send_weather();
void f_websock_send_accuracy();
void f_websock_send_platform();
void f_websock_send_buienradar();

}  // namespace tarny
