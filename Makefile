# Front door of the project. `make run` and `make test` work on a fresh Debian 12 machine:
# both install what is missing, then build.

BUILD_DIR ?= build
BUILD_TYPE ?= Release
ARGS ?=

.PHONY: all deps configure build run test sanitize bench clean

all: build

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD_DIR)

run: build
	./$(BUILD_DIR)/src/orlimo-engine $(ARGS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize: deps
	cmake -S . -B $(BUILD_DIR)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORLIMO_SANITIZE=ON
	cmake --build $(BUILD_DIR)-asan
	ASAN_OPTIONS=allocator_may_return_null=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  ctest --test-dir $(BUILD_DIR)-asan --output-on-failure

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan

# Benchmarks against the toolkit floor and the peers (installs Node packages into bench/;
# needs nodejs and npm, which scripts/install-bench-deps.sh provides).
bench: deps
	./scripts/install-bench-deps.sh
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DORLIMO_BENCH=ON
	cmake --build $(BUILD_DIR)
	node bench/step-bench.mjs $(BUILD_DIR)/src/orlimo-engine $(BUILD_DIR)/bench/step_floor ../shared/step-corpus 3
	node bench/mesh-bench.mjs $(BUILD_DIR)/src/orlimo-engine $(BUILD_DIR)/bench/weld_smooth_timing 3
