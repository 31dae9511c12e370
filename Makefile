# Entry points: `make test`, `make demo`, `make package`, `make fuzz` and `make bench`. Everything else is CMake.
MAKEFLAGS += --no-print-directory
comma := ,
# SANITIZE=address,undefined (any comma list CMake's DICOMTK_SANITIZE takes) builds and
# tests in a folder of its own: build-asan with AddressSanitizer, build-tsan with
# ThreadSanitizer.
SANITIZE ?=
ifeq ($(SANITIZE),)
BUILD ?= build
else ifneq ($(findstring address,$(SANITIZE)),)
BUILD ?= build-asan
else ifneq ($(findstring thread,$(SANITIZE)),)
BUILD ?= build-tsan
else
BUILD ?= build-$(subst $(comma),-,$(SANITIZE))
endif
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
# Extra ctest arguments, such as -R PATTERN.
CTEST_ARGS ?=
# The tests that run servers and gateways on threads, run once more under ThreadSanitizer.
THREAD_TESTS ?= interop_(concurrent_servers|gateway.*|storage_modes|storage_folder|hostile_peers|echo_modes|logs|fault_injection|archive_server|ul_states)

ifneq ($(SANITIZE),)
override CMAKE_FLAGS += -DDICOMTK_SANITIZE=$(SANITIZE)
# A report ends the process it happened in (and so fails its test) and is also kept in
# a file of REPORTS, which the run shows and fails on: a server that is killed at the end
# of its test, or whose error output nobody reads, cannot hide one.
REPORTS = $(CURDIR)/$(BUILD)/sanitizer-reports
export ASAN_OPTIONS = detect_leaks=1:halt_on_error=1:log_path=$(REPORTS)/asan
export UBSAN_OPTIONS = halt_on_error=1:print_stacktrace=1:log_path=$(REPORTS)/ubsan
export TSAN_OPTIONS = halt_on_error=1:second_deadlock_stack=1:log_path=$(REPORTS)/tsan
endif

.PHONY: all deps configure build test demo bench clean asan tsan tsan-threads fuzz

# make bench: an optimised tool in a build folder of its own, set against DCMTK.
BENCH_BUILD ?= build-bench
BENCH_PAIRS ?= 9
BENCH_QUICK ?=
BENCH_ONLY ?=
BENCH_CORES ?=

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The tests run in a network namespace of their own where possible (scripts/isolated).
# Then, in the plain build and when clang++ and its fuzzer runtime are there, each fuzz
# target runs for a few seconds over its seeds and regressions (its own build dir,
# FUZZ_BUILD).
ifeq ($(SANITIZE),)
test: build
	@cd $(BUILD) && $(CURDIR)/scripts/isolated ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)
	@FUZZ_BUILD=$(FUZZ_BUILD) JOBS=$(JOBS) scripts/fuzz smoke
else
test: build
	@rm -rf $(REPORTS) && mkdir -p $(REPORTS)
	@cd $(BUILD) && $(CURDIR)/scripts/isolated ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS); \
	  status=$$?; \
	  for report in $(REPORTS)/*; do \
	    [ -f "$$report" ] || continue; echo "sanitizer report $$report:"; cat "$$report"; status=1; \
	  done; \
	  exit $$status
endif

# The thread tests alone under ThreadSanitizer.
tsan-threads:
	@$(MAKE) test SANITIZE=thread CTEST_ARGS="-R '$(THREAD_TESTS)'"

# Every fuzz target for FUZZ_SECONDS, JOBS at once; the table goes to
# $(FUZZ_BUILD)/fuzz-summary.txt, crashing inputs to tests/fuzz/regressions/.
fuzz: deps
	@FUZZ_BUILD=$(FUZZ_BUILD) JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz run

demo: build
	@scripts/demo $(BUILD)/bin/dicom

# A Debian package of everything the install rules put in place (the tool, its manual
# page, the libraries, headers, dd.txt, the CMake and pkg-config files):
# $(BUILD)/dicomtk_VERSION_ARCH.deb.
.PHONY: package
package: build
	@cd $(BUILD) && cpack -G DEB

# The layout (.clang-format) and the static checks (.clang-tidy) of our own sources.
.PHONY: format-check tidy
format-check:
	@scripts/lint format

tidy:
	@scripts/lint tidy build-tidy

# Not part of `make test`. BENCH_QUICK=1: one pair of small files, results in the build folder.
bench: deps
	@scripts/install-deps python3-matplotlib || echo "bench: no chart without python3-matplotlib"
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target dicom
	@cmake -S bench -B $(BENCH_BUILD)/helpers -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BENCH_BUILD)/helpers -j $(JOBS)
	@scripts/isolated bench/bench.py --bin $(BENCH_BUILD)/bin --helpers $(BENCH_BUILD)/helpers \
	  --pairs $(BENCH_PAIRS) $(if $(BENCH_QUICK),--quick --out $(BENCH_BUILD)) \
	  $(if $(BENCH_ONLY),--only '$(BENCH_ONLY)') $(if $(BENCH_CORES),--cores $(BENCH_CORES))

asan:
	@$(MAKE) test SANITIZE=address,undefined

tsan:
	@$(MAKE) test SANITIZE=thread

clean:
	rm -rf $(BUILD) build-asan build-tsan $(FUZZ_BUILD) $(BENCH_BUILD)
