BUILD_DIR ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?= -DCMAKE_BUILD_TYPE=RelWithDebInfo
ifdef CI
# CI has two cores: no debug information, which was a third of the compile and most of the link, and unity
# builds (cmake/VexaUnity.cmake), which parse the shared headers once per group of files instead of once per file;
# the test code at -O0 (half its compile time; the server it tests stays at -O2).
CMAKE_FLAGS += -DVEXA_WERROR=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -DNDEBUG" -DVEXA_UNITY=ON -DVEXA_TEST_CXX_FLAGS=-O0
endif

RELEASE_DIR ?= build-release
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
TSAN_DIR ?= build-tsan
ASAN_DIR ?= build-asan
SANITIZE_FLAGS = -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g" -DVEXA_BENCH=OFF

.PHONY: all deps build test run format clean fuzz bench sanitize

all: build

deps:
	@bash scripts/install-deps.sh

build: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: build
	bash scripts/run-tests.sh $(BUILD_DIR)

run: build
	bash scripts/run-server.sh $(BUILD_DIR)

# Release build, a throwaway PostgreSQL with a demo tenant, the server, and every scenario beside its reference.
bench: deps
	# -Wno-restrict: GCC 12 reports std::string copies at -O3 that cannot happen (its bug 105329).
	cmake -S . -B $(RELEASE_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCMAKE_CXX_FLAGS=-Wno-restrict
	cmake --build $(RELEASE_DIR) -j $(JOBS) --target vexaserver vexa-migrate vexa-load vexa-logins vexa-inproc
	pg_virtualenv -t -o max_connections=300 -- bash bench/run-bench.sh $(RELEASE_DIR)

# libFuzzer with AddressSanitizer and UBSan under clang, in its own build folder, for FUZZ_SECONDS per target.
fuzz:
	@EXTRA_PACKAGES="clang libclang-rt-14-dev" bash scripts/install-deps.sh
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang \
		-DCMAKE_CXX_COMPILER=clang++ -DVEXA_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_DIR) -j $(JOBS)
	bash scripts/run-fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

# The server, core and robustness tests under ThreadSanitizer, then under AddressSanitizer with UBSan, each in its
# own build folder; any report, from a test program or from a server it started, fails the run.
sanitize: deps
	cmake -S . -B $(TSAN_DIR) -G Ninja $(SANITIZE_FLAGS) -DVEXA_SANITIZE=thread
	cmake --build $(TSAN_DIR) -j $(JOBS)
	JOBS=$(JOBS) bash scripts/run-sanitize.sh $(TSAN_DIR) thread
	cmake -S . -B $(ASAN_DIR) -G Ninja $(SANITIZE_FLAGS) -DVEXA_SANITIZE=address
	cmake --build $(ASAN_DIR) -j $(JOBS)
	JOBS=$(JOBS) bash scripts/run-sanitize.sh $(ASAN_DIR) address

format:
	find src tests bench -name '*.cpp' -o -name '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD_DIR) $(RELEASE_DIR) $(FUZZ_DIR) $(TSAN_DIR) $(ASAN_DIR)
