// Helpers of the GoogleTest suites: the log lines a test captures, and counting them.
#pragma once

#include "support/wait.h"

#include <cstddef>
#include <optional>
#include <span>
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

// One request and what its answer must be, for tables of route and file cases.
struct ExpectedAnswer {
    std::string request_line;
    unsigned status;
    std::string content_type;  // not checked when empty
    std::string location;
    std::optional<std::string> body;  // not checked when absent
};

// Sends each request (with a Host header and an empty body) to the server on `port` and checks
// its answer. The embedded files carry no time, and the server adds no caching headers, so
// no answer may have them.
void expect_answers(unsigned short port, std::span<const ExpectedAnswer> cases);

}  // namespace tarny::test
