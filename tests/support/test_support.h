// Helpers shared by the in-process and process tests.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace tarny::test {

// Polls `condition` until it holds or `timeout` passes; true when it held.
bool wait_until(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// How often `piece` occurs in `text` (log lines of a kind, say).
size_t count_of(std::string_view text, std::string_view piece);

// Captures standard output (log lines) for a test. Should the test fail while capturing, the
// captured text, failure messages included, is written to standard error at the end.
class CapturedStdout {
  public:
    CapturedStdout();
    ~CapturedStdout();
    std::string take();  // ends the capture and returns what was written

  private:
    bool taken_ = false;
};

}  // namespace tarny::test
