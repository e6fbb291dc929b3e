#include "support/test_support.h"

#include <gtest/gtest.h>

#include <iostream>
#include <thread>

namespace tarny::test {

bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

size_t count_of(std::string_view text, std::string_view piece) {
    size_t count = 0;
    for (size_t at = 0; (at = text.find(piece, at)) != std::string_view::npos; at += piece.size())
        ++count;
    return count;
}

CapturedStdout::CapturedStdout() {
    testing::internal::CaptureStdout();
}

CapturedStdout::~CapturedStdout() {
    if (!taken_) std::cerr << testing::internal::GetCapturedStdout();
}

std::string CapturedStdout::take() {
    taken_ = true;
    std::string text = testing::internal::GetCapturedStdout();
    // Failure messages of the test so far went into the capture too: show them.
    if (testing::Test::HasFailure()) std::cerr << text;
    return text;
}

}  // namespace tarny::test
