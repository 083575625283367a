# The two commands a new user needs: `make run` and `make test`. The rest are for developers.
JOBS ?= $(shell nproc)
CMAKE_FLAGS := -G Ninja -Wno-dev

.PHONY: run test tsan deps build bench fuzz fuzz-check clean format format-check

deps:
	@scripts/install-deps

build: deps
	cmake -S . -B build $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DKESTROVAN_TESTS=OFF -DKESTROVAN_BENCH=OFF
	cmake --build build -j $(JOBS)

run: build
	./build/kestrovan

# The C++ sources that clang-format keeps in the project's style (.clang-format).
CLANG_FORMAT ?= clang-format-14
FORMAT_FILES = $(shell git ls-files -- '*.cpp' '*.h' ':!:build*')

format: deps
	@$(CLANG_FORMAT) -i $(FORMAT_FILES)

# Lists every file that differs from its formatted form and fails when there is one. One
# clang-format process checks them all: starting one took longer than checking a file.
format-check: deps
	@if out=$$($(CLANG_FORMAT) --dry-run --Werror $(FORMAT_FILES) 2>&1); then exit 0; fi; \
	files=$$(printf '%s\n' "$$out" | sed -n 's/^\(.*\):[0-9]*:[0-9]*: error: code should be clang-formatted.*/\1/p' | sort -u); \
	if [ -z "$$files" ]; then printf '%s\n' "$$out"; exit 1; fi; \
	for f in $$files; do echo "not formatted: $$f"; done; \
	echo "$$(printf '%s\n' "$$files" | wc -l) files differ from clang-format; run make format"; exit 1

# Tests run under AddressSanitizer and UndefinedBehaviorSanitizer. Line tables only keep reports
# naming files and lines at a fraction of the cost of -g. -Og compiles the instrumented library a
# quarter faster than -O1 (it inlines little, so the checks are not copied into every caller),
# and the suite spends no more time in it. Formatting is checked first; FORMAT_CHECK=0 skips that
# check. Then the fuzz build's compiler must accept its sources (fuzz-check).
FORMAT_CHECK ?= 1
test: deps $(if $(filter 0,$(FORMAT_CHECK)),,format-check) fuzz-check
	cmake -S . -B build-test $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-Og -g1" -DKESTROVAN_SANITIZE=ON -DKESTROVAN_BENCH=OFF
	cmake --build build-test -j $(JOBS)
	ctest --test-dir build-test --output-on-failure -j $(JOBS)

# Tests run under ThreadSanitizer, for a change to what threads share; CI does not run them. Reports
# name the racing accesses' files and lines. TSAN_TARGETS builds only those targets (for instance
# project_tests) and TSAN_TESTS runs only the tests whose names match it (a ctest -R pattern).
TSAN_TARGETS ?=
TSAN_TESTS ?=
tsan: deps
	cmake -S . -B build-tsan $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -g1" -DKESTROVAN_TSAN=ON -DKESTROVAN_SANITIZE=OFF -DKESTROVAN_BENCH=OFF
	cmake --build build-tsan -j $(JOBS) $(if $(TSAN_TARGETS),--target $(TSAN_TARGETS))
	ctest --test-dir build-tsan --output-on-failure -j $(JOBS) $(if $(TSAN_TESTS),-R '$(TSAN_TESTS)')

# Builds and runs every benchmark, the window ones under Xvfb (the test hooks let them drive a real
# editor), and prints all their figures; they are also kept in build-bench/bench-results.txt.
# QUICK=1 runs fewer repetitions of the whole-process comparisons.
QUICK ?=
bench: deps
	cmake -S . -B build-bench $(CMAKE_FLAGS) -DCMAKE_BUILD_TYPE=Release -DKESTROVAN_TESTS=OFF -DKESTROVAN_TEST_HOOKS=ON
	cmake --build build-bench -j $(JOBS)
	BENCH_QUICK=$(filter-out 0,$(QUICK)) bench/run build-bench

# The fuzz build's compiler, clang 14 with Debian's libstdc++ 12, refuses some code that g++ takes
# (std::ranges algorithms it cannot see through, <expected>), and nothing else compiles with it:
# this checks that it accepts every file that `make fuzz` compiles, configured as that build is,
# parsing each without generating code (fuzz/syntax-only). It finds the same refusals as the fuzz
# build, whose instrumented compile took five times as long on two cores (3 minutes against 14 on a
# busy machine).
FUZZ_FLAGS = -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_C_COMPILER=clang-14 \
	  -DCMAKE_BUILD_TYPE=None -DCMAKE_CXX_FLAGS="-O1 -gline-tables-only" -DKESTROVAN_FUZZ=ON \
	  -DKESTROVAN_SANITIZE=OFF -DKESTROVAN_TESTS=OFF -DKESTROVAN_BENCH=OFF
fuzz-check: deps
	cmake -S . -B build-fuzz-check $(CMAKE_FLAGS) $(FUZZ_FLAGS) -DCMAKE_CXX_COMPILER_LAUNCHER=$(CURDIR)/fuzz/syntax-only
	ninja -C build-fuzz-check -j $(JOBS) $$(ninja -C build-fuzz-check -t inputs all | grep '\.o$$')

# Coverage-guided fuzzing with libFuzzer; FUZZ_SECONDS per target. The fuzz targets and the libraries
# they link build with clang, instrumented for the fuzzer and the sanitizers; -O1 as libFuzzer's
# own examples build, line tables for the reports.
FUZZ_SECONDS ?= 60
fuzz: deps
	cmake -S . -B build-fuzz $(CMAKE_FLAGS) $(FUZZ_FLAGS)
	cmake --build build-fuzz -j $(JOBS)
	fuzz/run build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf build build-test build-tsan build-bench build-fuzz build-fuzz-check
