# The entry points: `make demo` renders the examples, `make test` builds and runs every test,
# `make bench` runs the benchmarks, `make fuzz` runs every fuzz target for FUZZ_SECONDS each,
# `make install PREFIX=...` installs the library and the tool.
# Each installs what is missing and configures its own build.
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all setup build demo test test-asan test-tsan bench fuzz install clean

all: build

setup:
	@./scripts/setup.sh

build/release/Makefile: | setup
	cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS) >/dev/null

build: setup build/release/Makefile
	cmake --build build/release -j$(JOBS) --target morva morva_host_example morva_sse2_blend
	cmake --build build/release -j$(JOBS) --target morva_tool

demo: build
	./scripts/demo.sh build/release

build/asan/Makefile: | setup
	cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVA_SANITIZE=address,undefined $(CMAKE_FLAGS) >/dev/null

build/tsan/Makefile: | setup
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVA_SANITIZE=thread $(CMAKE_FLAGS) >/dev/null

test-asan: setup build/asan/Makefile
	cmake --build build/asan -j$(JOBS)
	cd build/asan && ctest --output-on-failure -j$(JOBS) --timeout 600

# The threading suites once more under ThreadSanitizer.
test-tsan: setup build/tsan/Makefile
	cmake --build build/tsan -j$(JOBS) --target threads_tests
	cd build/tsan && ctest --output-on-failure -j$(JOBS) -L threads --no-tests=ignore --timeout 600

test: test-asan test-tsan

# Installs the header, the shared library, the CMake package, the pkg-config file and the tool.
PREFIX ?= /usr/local
install: build
	cmake --install build/release --prefix $(PREFIX)

bench: setup
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DMORVA_BENCH=ON $(CMAKE_FLAGS) >/dev/null
	cmake --build build/bench -j$(JOBS)
	./scripts/bench.sh build/bench

# The fuzz targets, built with clang under AddressSanitizer and UndefinedBehaviorSanitizer, each run
# for FUZZ_SECONDS on its corpus; a crash fails and is kept in build/fuzz/crashes/<target>/.
FUZZ_SECONDS ?= 60
build/fuzz/Makefile: | setup
	CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMORVA_SANITIZE=address,undefined \
	  -DMORVA_FUZZ=ON $(CMAKE_FLAGS) >/dev/null

fuzz: setup build/fuzz/Makefile
	cmake --build build/fuzz -j$(JOBS) --target fuzz_targets morva
	./tests/fuzz/make_corpus.sh build/fuzz/morva build/fuzz/corpus
	./tests/fuzz/run.sh build/fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build out
