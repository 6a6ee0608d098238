# Thin wrapper over CMake: make, make check, make demo.
BUILD ?= build
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)

.PHONY: all build check demo bench clean deps

all: build

build:
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

deps:
	@sh tools/install-deps.sh

check: deps build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

demo: build
	@sh demo/run-demo.sh $(BUILD)

bench: deps
	@sh bench/run-bench.sh --install
	@cmake -S . -B $(BUILD)-bench -DCMAKE_BUILD_TYPE=Release -DKVX_BENCH=ON >/dev/null
	@cmake --build $(BUILD)-bench -j $(JOBS)
	@sh bench/run-bench.sh $(BUILD)-bench

clean:
	rm -rf $(BUILD) $(BUILD)-bench $(BUILD)-san
