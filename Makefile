# Thin wrapper over CMake: `make` builds, `make test` builds and runs the
# test suite twice, plainly and under AddressSanitizer and UBSan. These are the
# project's own builds: warnings are errors (a bare cmake never makes them so).
# Each job first checks for the Debian packages it needs (tools/install-deps.sh):
# as root it installs the missing ones, saying so; otherwise it prints the
# exact apt-get command and stops.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
PREFIX     ?= /usr/local
DESTDIR    ?=

.PHONY: all build asan test test-plain test-asan lint clean

all: build

# The packages a job needs, installed or asked for: deps-build, deps-test, ...
DEPS_JOBS = demo build test lint fuzz
.PHONY: $(addprefix deps-,$(DEPS_JOBS))
$(addprefix deps-,$(DEPS_JOBS)): deps-%:
	@bash tools/install-deps.sh $*

build: deps-build
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DODSCP_WERROR=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

asan: deps-build
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DBUILD_TESTING=ON -DODSCP_SANITIZE=ON -DODSCP_WERROR=ON $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

test-plain: deps-test build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

test-asan: deps-test asan
	ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS)

test: test-plain test-asan

# Static analysis of the system's own code; both must be clean. clang-tidy runs
# once per file, JOBS at a time: clang-tidy 14 analysing several files in one
# process reports a false uninitialized va_list in every file after the first
# that uses one (odscp/report.cpp).
LINT_SOURCES = $(wildcard ods2/*.cpp records/*.cpp host/*.cpp backup/*.cpp sources/*.cpp odscp/*.cpp odstar/*.cpp odsfs/*.cpp)
lint: deps-lint build
	printf '%s\n' $(LINT_SOURCES) | xargs -P $(JOBS) -n 1 clang-tidy -p $(BUILD) --quiet
	cppcheck --enable=warning,style,performance,portability --std=c++20 --language=c++ \
	  --inline-suppr --error-exitcode=1 --quiet -I . ods2 records host backup sources odscp odstar odsfs

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)

.PHONY: install

# Installs under $(DESTDIR)$(PREFIX) bin/odscp, bin/lsods (a link to odscp),
# bin/odstar, bin/mkvolume, bin/odsfs (when libfuse 3 was found) and the manual
# pages share/man/man1/odscp.1, lsods.1, odstar.1, mkvolume.1 and odsfs.1.
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD) --prefix "$(PREFIX)"

.PHONY: demo

# Makes the sample volume from samples/tree and runs odscp and odstar on it
# (samples/demo.sh). Builds only the programs the demo runs, not the test suite,
# and leaves warnings as warnings (a user's build), unless the build directory
# already says otherwise.
demo: deps-demo
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS) --target odscp odstar mkvolume
	sh samples/demo.sh $(BUILD)

.PHONY: bench

# Builds odscp and the benchmark's helpers in build-bench and runs bench/run.sh:
# a few minutes, about 2 GiB in /tmp while it runs. Not part of `make test`.
BENCH_BUILD ?= build-bench
bench:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DODSCP_BENCH=ON -DBUILD_TESTING=OFF $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target odscp odstar odscp_make_volumes odscp_time_run odscp_read_extents
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target odsfs || echo "odsfs not built: its rows are skipped"
	bash bench/run.sh $(BENCH_BUILD)

# mkvolume's time on 3,000 and 20,000 files, and their per-file ratio: under a minute.
.PHONY: bench-mkvolume
bench-mkvolume:
	cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DODSCP_BENCH=ON -DBUILD_TESTING=OFF $(CMAKE_ARGS)
	cmake --build $(BENCH_BUILD) -j $(JOBS) --target mkvolume odscp_time_run
	bash bench/mkvolume_scaling.sh $(BENCH_BUILD)

.PHONY: fuzz fuzz-smoke

# libFuzzer targets, built with clang in their own tree, and their seed corpora.
FUZZ_BUILD   ?= build-fuzz
FUZZ_SECONDS ?= 60
# Only the fuzzers and the seed writer are built: the programs themselves are
# built by every other job.
FUZZ_TARGETS = filespec_fuzz volume_fuzz saveset_fuzz

fuzz: deps-fuzz
	cmake -S . -B $(FUZZ_BUILD) -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DODSCP_FUZZ=ON -DBUILD_TESTING=OFF -DODSCP_WERROR=ON $(CMAKE_ARGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target $(FUZZ_TARGETS) make_seeds
	tests/fuzz/run.sh seeds $(FUZZ_BUILD)

# Replays every regression input, then fuzzes each target for FUZZ_SECONDS; a crash fails.
fuzz-smoke: fuzz
	tests/fuzz/run.sh smoke $(FUZZ_BUILD) $(FUZZ_SECONDS)
