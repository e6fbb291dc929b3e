// Compiled, not run: for the target given to the compiler, the architecture name must be
// EXPECTED_ARCH. Built with a bare front end (-fsyntax-only), so no target libraries are
// needed.
#include "startup/build_arch.h"

constexpr bool same(const char* a, const char* b) {
    while (*a != '\0' && *a == *b) {
        ++a;
        ++b;
    }
    return *a == *b;
}

static_assert(same(tarny::kBuildArchName, EXPECTED_ARCH), "wrong architecture name");
