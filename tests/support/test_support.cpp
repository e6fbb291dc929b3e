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

CapturedStdout::CapturedStdout() {
    testing::internal::CaptureStdout();
}

CapturedStdout::~CapturedStdout() {
    if (!taken_) std::cerr << testing::internal::GetCapturedStdout();
}

std::string CapturedStdout::take() {
    taken_ = true;
    return testing::internal::GetCapturedStdout();
}

}  // namespace tarny::test
