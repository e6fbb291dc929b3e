// The processor architecture this binary is built for, in the lower-case names that container
// platforms use ("amd64", "arm64", "arm", "386", ...), chosen at compile time by the compiler's
// own target macros. Free of includes, so that a bare compiler front end can check the choice
// for every target without that target's libraries (tests/build_arch.check.cpp).
#pragma once

namespace tarny {

inline constexpr char kBuildArchName[] =
#if defined(__x86_64__)
    "amd64";
#elif defined(__aarch64__)
    "arm64";
#elif defined(__arm__)
    "arm";
#elif defined(__i386__)
    "386";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    "ppc64le";
#elif defined(__s390x__)
    "s390x";
#elif defined(__loongarch64)
    "loong64";
#else
#error "no architecture name for this target: add it to kBuildArchName"
#endif

}  // namespace tarny
