// Helpers shared by the in-process and process tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace tarny::test {

// Polls `condition` until it holds or `timeout` passes; true when it held.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

}  // namespace tarny::test
