# The 64-bit ARM cross build on Debian (make deb-arm64): Debian's cross compiler
# (crossbuild-essential-arm64) against the arm64 multiarch packages of the libraries, which sit
# beside this machine's own in /usr/lib/aarch64-linux-gnu (scripts/install-deps --cross arm64).
# No sysroot: the headers that do not differ by architecture are shared in /usr/include.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The multiarch directory that find_library and find_package search first (and only, of the
# architecture-specific ones): /usr/lib/aarch64-linux-gnu and its cmake/ configurations.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# pkg-config (FindCURL asks it) reads the arm64 .pc files only, as Debian's
# aarch64-linux-gnu-pkg-config wrapper (pkgconf:arm64) would, without one more package.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

# Programs (ccache, the host tools) are this machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
