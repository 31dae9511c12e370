# Entry points: `make test`, `make demo` and `make fuzz`. Everything else is CMake.
MAKEFLAGS += --no-print-directory
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

.PHONY: all deps configure build test demo clean asan tsan fuzz

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The tests run in a network namespace of their own where possible (scripts/isolated).
# Then, when clang++ and its fuzzer runtime are there, each fuzz target runs for a few
# seconds over its seeds and regressions (its own build dir, FUZZ_BUILD).
test: build
	@cd $(BUILD) && $(CURDIR)/scripts/isolated ctest --output-on-failure -j $(JOBS)
	@FUZZ_BUILD=$(FUZZ_BUILD) JOBS=$(JOBS) scripts/fuzz smoke

# Every fuzz target for FUZZ_SECONDS, JOBS at once; the table goes to
# $(FUZZ_BUILD)/fuzz-summary.txt, crashing inputs to tests/fuzz/regressions/.
fuzz: deps
	@FUZZ_BUILD=$(FUZZ_BUILD) JOBS=$(JOBS) FUZZ_SECONDS=$(FUZZ_SECONDS) scripts/fuzz run

demo: build
	@scripts/demo $(BUILD)/bin/dicom

# The layout (.clang-format) and the static checks (.clang-tidy) of our own sources.
.PHONY: format-check tidy
format-check:
	@scripts/lint format

tidy:
	@scripts/lint tidy build-tidy

asan:
	@$(MAKE) test BUILD=build-asan CMAKE_FLAGS=-DDICOMTK_SANITIZE=address

tsan:
	@$(MAKE) test BUILD=build-tsan CMAKE_FLAGS=-DDICOMTK_SANITIZE=thread

clean:
	rm -rf $(BUILD) build-asan build-tsan $(FUZZ_BUILD)
