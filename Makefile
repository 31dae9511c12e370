# Entry points: `make test`, `make demo` and `make bench`. Everything else is CMake.
MAKEFLAGS += --no-print-directory
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all deps configure build test demo bench clean asan tsan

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
test: build
	@cd $(BUILD) && $(CURDIR)/scripts/isolated ctest --output-on-failure -j $(JOBS)

demo: build
	@scripts/demo $(BUILD)/bin/dicom

# Not part of `make test`. BENCH_QUICK=1: one pair of small files, results in the build folder.
bench: deps
	@scripts/install-deps bench || echo "bench: no chart without python3-matplotlib"
	@cmake -S . -B $(BENCH_BUILD) -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >/dev/null
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target dicom
	@cmake -S bench -B $(BENCH_BUILD)/helpers -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BENCH_BUILD)/helpers -j $(JOBS)
	@scripts/isolated bench/bench.py --bin $(BENCH_BUILD)/bin --helpers $(BENCH_BUILD)/helpers \
	  --pairs $(BENCH_PAIRS) $(if $(BENCH_QUICK),--quick --out $(BENCH_BUILD)) \
	  $(if $(BENCH_ONLY),--only '$(BENCH_ONLY)') $(if $(BENCH_CORES),--cores $(BENCH_CORES))

asan:
	@$(MAKE) test BUILD=build-asan CMAKE_FLAGS=-DDICOMTK_SANITIZE=address

tsan:
	@$(MAKE) test BUILD=build-tsan CMAKE_FLAGS=-DDICOMTK_SANITIZE=thread

clean:
	rm -rf $(BUILD) build-asan build-tsan $(BENCH_BUILD)
