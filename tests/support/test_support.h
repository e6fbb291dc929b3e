// Helpers of the GoogleTest suites: the log lines a test captures, and counting them.
#pragma once

#include "support/wait.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace tarny::test {

// How often `piece` occurs in `text` (log lines of a kind, say).
std::size_t count_of(std::string_view text, std::string_view piece);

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
