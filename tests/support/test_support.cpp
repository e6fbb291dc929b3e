#include "support/test_support.h"

#include <gtest/gtest.h>

#include <iostream>

namespace tarny::test {

std::size_t count_of(std::string_view text, std::string_view piece) {
    std::size_t count = 0;
    for (std::size_t at = 0; (at = text.find(piece, at)) != std::string_view::npos;
         at += piece.size())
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
