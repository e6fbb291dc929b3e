// Durations in the compact text of log lines: "0s", "850ns", "30.517µs", "1.5ms", "2.5s",
// "1m30s", "2h0m5.25s".
#pragma once

#include <chrono>
#include <string>

namespace tarny {

// Below one second: a decimal number in the largest unit among ns, µs and ms that fits, with
// trailing zeros of the fraction dropped. From one second on: hours and minutes when not
// zero, then seconds with their fraction. Zero is "0s"; negative durations get a "-".
std::string format_duration(std::chrono::nanoseconds duration);

}  // namespace tarny
