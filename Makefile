# The two commands for users: `make run` and `make test`. `make build` only sets up and builds.
.PHONY: all deps build run test test-unit test-asan test-tsan test-web fuzz fuzz-ci fuzz-build \
	soak soak-browser format clean bench bench-quick bench-build deb deb-arm64 probe \
	package-test container-test systemd-test debian13-test monitoring-test

BUILD_TYPE ?= RelWithDebInfo
# Debian's hardening flags (cmake/hardening.cmake): the package is made from this build's
# executable, so it carries them, and the tests run what is shipped. HARDENING=OFF for a Debug
# build (_FORTIFY_SOURCE needs optimisation).
HARDENING ?= ON
CMAKE_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DTARNY_HARDENING=$(HARDENING)
CONFIG ?= config/system-config.example.json
# The sanitizer builds embed the tree that the normal build produced.
SANITIZER_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTARNY_WEB_BUILD=OFF
# The fuzz build: clang, libFuzzer, ASan + UBSan, the library and tests/fuzz only.
FUZZ_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE= -DTARNY_FUZZ=ON -DTARNY_WEB_BUILD=OFF \
  -DCMAKE_CXX_COMPILER=clang++

all: build

deps:
	scripts/install-deps

build: deps
	cmake -S . -B build $(CMAKE_FLAGS) >/dev/null
	cmake --build build

run: build
	./build/tarny-server -c $(CONFIG)

# Every test: the C++ suites in a normal, an AddressSanitizer + UBSan and a ThreadSanitizer
# build, then the browser application's unit tests and the end-to-end tests in Chromium.
test: build
	cd build && ctest --output-on-failure -j2
	$(MAKE) --no-print-directory test-asan test-tsan fuzz-ci test-web

test-asan:
	cmake -S . -B build-asan $(SANITIZER_FLAGS) -DTARNY_SANITIZE=address >/dev/null
	cmake --build build-asan
	cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
	  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ctest --output-on-failure -j2

test-tsan:
	cmake -S . -B build-tsan $(SANITIZER_FLAGS) -DTARNY_SANITIZE=thread >/dev/null
	cmake --build build-tsan
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
	  ctest --output-on-failure -j2

# The Debian packages as dpkg-buildpackage builds them (scripts/build-deb), in build/deb/: the
# source package (.dsc and tarball), tarny-server_<version>_<arch>.deb and its -dbgsym package,
# the .buildinfo and the .changes. With ARCH=arm64 the 64-bit ARM package (deb-arm64).
HOST_ARCH := $(shell dpkg --print-architecture 2>/dev/null)
ARCH ?= $(HOST_ARCH)
ifeq ($(ARCH),$(HOST_ARCH))
deb: build
	scripts/build-deb
else ifeq ($(ARCH),arm64)
deb: deb-arm64
else
deb:
	@echo "make deb: ARCH may be $(HOST_ARCH) (this machine) or arm64, not $(ARCH)" >&2; exit 2
endif

# The 64-bit ARM packages (Raspberry Pi 4 and 5), cross-built by dpkg-buildpackage -a arm64 with
# the page of the native build: build/deb/tarny-server_<version>_arm64.deb and its -dbgsym
# package. Installs the cross toolchain and the arm64 build dependencies the first time.
deb-arm64: build
	scripts/install-deps --cross arm64
	scripts/build-deb --arch arm64

# The WebSocket reader with which the package and container checks see the first pushes.
probe: build
	cmake --build build --target tarny-probe

# The package built, linted, hardening-checked, installed, run as its unit would, removed and
# purged (as root); then the package under a booted systemd (systemd-test); then the arm64
# package cross-built, compared, linted, hardening-checked and run under emulation; then the
# container check.
package-test: build probe
	scripts/package-test

# The alert rules and the dashboard (monitoring/) against a real Prometheus scraping the server,
# with fake upstream services on loopback: every rule evaluates, every alert is quiet while all
# is well and the right ones go pending when the server stalls; every dashboard expression gives
# series. About a minute.
monitoring-test: build probe
	scripts/install-check-tools monitoring
	scripts/monitoring-test

# The end-to-end tests drive Debian's Chromium against build/tarny-server on port 8084.
test-web:
	@if [ -f webui/package.json ]; then cd webui && npm test && npm run test:e2e; fi

# The push benchmark against the Node and the Go peer (bench/README.md): both arrival modes,
# tarny-load and the browser-like reader, each figure of the newcomer mode the median of 3 runs,
# the default mode measured once: about 1 h 30 min; or the browser-like reader at 100
# (5 stalled) against the Go peer, one run: about 1.5 min.
BENCH_FLAGS = -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARNY_WEB_BUILD=OFF -DTARNY_BENCH=ON
BENCH_RUN = build-bench/bench/tarny-bench --server build/tarny-server \
  --load build-bench/bench/tarny-load --peer bench/peer --peer-go build-bench/bench/peer-go

bench-build: build
	scripts/install-check-tools bench
	cmake -S . -B build-bench $(BENCH_FLAGS) >/dev/null
	cmake --build build-bench --target tarny-load tarny-bench tarny-peer-go
	@if [ ! -d bench/peer/node_modules/ws ]; then cd bench/peer && npm ci --no-audit --no-fund; fi

bench: bench-build
	$(BENCH_RUN) --clients 100/5,1000/10,1000:browser --reader both --arrival both --repeat 3 \
	  --restart-storm 1000 --seconds 20 --markdown build-bench/bench-table.md

bench-quick: bench-build
	$(BENCH_RUN) --peers go --clients 100/5 --reader browser --arrival newcomer --seconds 10 \
	  --markdown build-bench/bench-table.md

# The soak of the real executable for 10 minutes (`make test` runs a 60-second one).
soak: build
	TARNY_SOAK_SECONDS=600 ./build/tests/soak_tests

# The page in Chromium for 10 minutes of new radar images and readings every second, memory
# checked (port 8084 must be free).
soak-browser: build
	cd webui && npm run soak

# Every fuzz target for 5 minutes; `make fuzz-ci` (part of `make test`) for 20 seconds each.
fuzz: fuzz-build
	scripts/run-fuzz 300

fuzz-ci: fuzz-build
	scripts/run-fuzz 20

fuzz-build: deps
	cmake -S . -B build-fuzz $(FUZZ_FLAGS) >/dev/null
	cmake --build build-fuzz

# The container image built on a local Debian base and run: page, health, pushes, SIGTERM.
container-test: build probe
	scripts/container-test

# The package installed with apt in a container booted with systemd, and its service checked
# there: readiness, watchdog, sandbox, restarts, upgrade, purge (as root; part of package-test).
systemd-test: build probe
	scripts/systemd-test

# The build and the tests on Debian 13 in a debootstrapped root kept in
# /var/cache/tarny-server-checks, with the outputs in build-debian13/ (as root; a few minutes
# once the root is made).
debian13-test:
	scripts/debian13-test

format:
	clang-format -i $$(git ls-files "*.cpp" "*.h")

clean:
	rm -rf build build-asan build-tsan build-fuzz build-bench build-debian13 embed
