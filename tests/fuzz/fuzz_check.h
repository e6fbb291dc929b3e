// What a fuzz target asserts: a broken property stops the run with a message and a crash
// report, so libFuzzer keeps the input that broke it. The message goes where the sanitizer
// reports go, which stays open when the targets run with -close_fd_mask.
#pragma once

#include <sanitizer/common_interface_defs.h>

#include <cstdio>
#include <cstdlib>

// Stops the run with `message` in the crash report.
[[noreturn]] inline void fuzz_fail(const char* message) {
    __sanitizer_report_error_summary(message);
    std::abort();
}

#define FUZZ_CHECK(condition)                                                              \
    do {                                                                                   \
        if (!(condition)) {                                                                \
            char fuzz_check_message[512];                                                  \
            std::snprintf(fuzz_check_message, sizeof fuzz_check_message,                   \
                          "property failed at %s:%d: %s", __FILE__, __LINE__, #condition); \
            fuzz_fail(fuzz_check_message);                                                 \
        }                                                                                  \
    } while (false)
