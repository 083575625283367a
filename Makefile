# The two commands a new user needs: `make run` and `make test`. The rest are for developers.
JOBS ?= $(shell nproc)
CMAKE_FLAGS := -G Ninja -Wno-dev

.PHONY: run test deps build bench fuzz clean

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DKESTROVAN_TESTS=OFF -DKESTROVAN_BENCH=OFF
	cmake --build build -j $(JOBS)

run: build
	./build/kestrovan

# Tests run under AddressSanitizer and UndefinedBehaviorSanitizer. -O1 with line tables only keeps
# the build about half as long as -O2 -g while reports still name files and lines.
test: deps
	cmake -S . -B build-test $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g1" -DKESTROVAN_SANITIZE=ON -DKESTROVAN_BENCH=OFF
	cmake --build build-test -j $(JOBS)
	ctest --test-dir build-test --output-on-failure -j $(JOBS)

# The test hooks let the window benchmarks drive a real editor under Xvfb.
bench: deps
	cmake -S . -B build-bench $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DKESTROVAN_TESTS=OFF -DKESTROVAN_TEST_HOOKS=ON
	cmake --build build-bench -j $(JOBS)
	bench/run build-bench

# Coverage-guided fuzzing with libFuzzer; FUZZ_SECONDS per target.
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake -S fuzz -B build-fuzz $(CMAKE_FLAGS) -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14
	cmake --build build-fuzz -j $(JOBS)
	fuzz/run build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-test build-bench build-fuzz
