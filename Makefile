# Two entry points: `make test` and `make demo`. Everything else is CMake.
MAKEFLAGS += --no-print-directory
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo clean asan tsan

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

# The tests run in a network namespace of their own where possible (scripts/isolated).
test: build
	@cd $(BUILD) && $(CURDIR)/scripts/isolated ctest --output-on-failure -j $(JOBS)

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
	rm -rf $(BUILD) build-asan build-tsan
