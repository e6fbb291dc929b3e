#include "support/test_support.h"

#include "support/ws_client.h"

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

void expect_answers(unsigned short port, std::span<const ExpectedAnswer> cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request_line);
        auto answer = http_exchange(
            port, c.request_line + "\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
        EXPECT_EQ(answer.status, c.status);
        if (!c.content_type.empty()) {
            EXPECT_EQ(answer.header("Content-Type"), c.content_type);
        }
        EXPECT_EQ(answer.header("Location"), c.location);
        if (c.body) {
            EXPECT_EQ(answer.body, *c.body);
        }
        EXPECT_EQ(answer.header("Last-Modified"), "");
        EXPECT_EQ(answer.header("Cache-Control"), "");
    }
}

}  // namespace tarny::test
