# The two commands a new machine needs: `make dev` and `make test`. Both install what is missing,
# configure and build first.
BUILD_DIR ?= build
# The processors this process may run on (nproc honours taskset and CPU limits; getconf counts
# the whole machine's, and four compilers to a processor only slow each other down).
JOBS ?= $(shell nproc 2>/dev/null || getconf _NPROCESSORS_ONLN 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# Linux builds use clang 19 (scripts/install-deps.sh installs it; the README says why). Another
# compiler stays possible: `make build CXX=g++ CC=gcc BUILD_DIR=build-gcc`. CMake reads CC and CXX
# when it configures a build directory for the first time. On macOS the system's clang is used.
ifneq ($(shell uname -s),Darwin)
ifeq ($(origin CC),default)
CC = clang-19
endif
ifeq ($(origin CXX),default)
CXX = clang++-19
endif
export CC CXX
endif
# ccache (when installed) hits across clones of the tree: paths below the source root are hashed
# relative to it, and the build directory's path is left out of -g builds.
export CCACHE_BASEDIR ?= $(CURDIR)
export CCACHE_NOHASHDIR ?= 1

.PHONY: deps configure build test dev bench soak asan asan-build tsan tsan-build lifetimes clean

deps:
	@bash scripts/install-deps.sh

configure: deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	@bash scripts/run-tests.sh $(BUILD_DIR)

# Only the daemon is built: a new machine gets to a running daemon without compiling the tests.
dev: configure
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target ostrad
	@bash scripts/dev.sh $(BUILD_DIR)

bench: build
	@cmake --build $(BUILD_DIR) -j $(JOBS) --target bench_all
	@bash scripts/bench.sh $(BUILD_DIR)

soak: build
	@bash scripts/soak.sh $(BUILD_DIR)

# The lifetime check (dangling references and use after move in coroutine code): the build runs it
# inside each compile where it loads the lifetime plugin, the script on the rest (or everything
# through clang-tidy: `make lifetimes LIFETIMES_FLAGS=--tidy`).
LIFETIMES_FLAGS ?=
lifetimes: build
	@JOBS=$(JOBS) bash scripts/check-lifetimes.sh $(LIFETIMES_FLAGS) $(BUILD_DIR)

# The sanitizer build: every test again, with AddressSanitizer and UndefinedBehaviorSanitizer.
ASAN_FLAGS = -DOSTRAD_SANITIZE=ON -DOSTRAD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
asan:
	@$(MAKE) test BUILD_DIR=build-asan CMAKE_FLAGS="$(ASAN_FLAGS)"

asan-build:
	@$(MAKE) build BUILD_DIR=build-asan CMAKE_FLAGS="$(ASAN_FLAGS)"

# ThreadSanitizer over the suites whose code crosses threads and strands: the tunnel's and the
# supervisor's, in build-tsan/ (only their test programs and what they link are built).
TSAN_FLAGS = -DOSTRAD_TSAN=ON -DOSTRAD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
tsan: tsan-build
	@bash scripts/run-tests.sh build-tsan

tsan-build:
	@$(MAKE) configure BUILD_DIR=build-tsan CMAKE_FLAGS="$(TSAN_FLAGS)"
	@cmake --build build-tsan -j $(JOBS) --target test_tunnel test_supervisor

clean:
	rm -rf build build-asan build-tsan build-fuzz build-macos
