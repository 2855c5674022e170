# Front door of the project. `make run` and `make test` work on a fresh Debian 12 machine:
# both install what is missing, then build.

BUILD_DIR ?= build
BUILD_TYPE ?= Release
ARGS ?=

.PHONY: all deps configure build build-engine run test sanitize fuzz-build fuzz fuzz-long bench soak clean

all: build

deps:
	./scripts/install-deps.sh

configure: deps
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE)

build: configure
	cmake --build $(BUILD_DIR)

# Only what the engine needs; the tests are built by `make test`.
build-engine: configure
	cmake --build $(BUILD_DIR) --target orlimo-engine

run: build-engine
	./$(BUILD_DIR)/src/orlimo-engine $(ARGS)

test: build
	ctest --test-dir $(BUILD_DIR) --output-on-failure

# The same suite under AddressSanitizer and UndefinedBehaviorSanitizer; any finding fails
# it. SANITIZE_ARGS passes CTest options (CI leaves out the corpus: -E Corpus).
SANITIZE_ARGS ?=
sanitize: deps
	cmake -S . -B $(BUILD_DIR)-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORLIMO_SANITIZE=ON
	cmake --build $(BUILD_DIR)-asan
	ASAN_OPTIONS=allocator_may_return_null=1 LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  ctest --test-dir $(BUILD_DIR)-asan --output-on-failure $(SANITIZE_ARGS)

# Every fuzz target for FUZZ_SECONDS (default 60) each, FUZZ_JOBS at once (all cores),
# under ASan and UBSan, from the generated seeds and the corpus grown by earlier runs
# (build-fuzz/corpus).
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_REPORT_ONLY ?= 0
FUZZ_JOBS ?= $(shell nproc)
fuzz-build:
	./scripts/install-deps.sh fuzz
	cmake -S . -B $(FUZZ_DIR) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DORLIMO_FUZZ=ON -DBUILD_TESTING=OFF
	cmake --build $(FUZZ_DIR) --target fuzzers

fuzz: fuzz-build
	FUZZ_JOBS=$(FUZZ_JOBS) FUZZ_REPORT_ONLY=$(FUZZ_REPORT_ONLY) ./scripts/run-fuzzers.sh $(FUZZ_DIR) $(FUZZ_SECONDS)

# Each target until FUZZ_LONG_RUNS executions or FUZZ_LONG_SECONDS, whichever comes first,
# FUZZ_JOBS at once (all cores by default); the results table goes into fuzz/README.md.
FUZZ_LONG_RUNS ?= 10000000
FUZZ_LONG_SECONDS ?= 3600
fuzz-long: fuzz-build
	FUZZ_JOBS=$(FUZZ_JOBS) FUZZ_RECORD=fuzz/README.md ./scripts/run-fuzzers.sh $(FUZZ_DIR) $(FUZZ_LONG_SECONDS) $(FUZZ_LONG_RUNS)

# 10,000 mixed requests against one engine; fails on any failed request or memory growth.
soak: build-engine
	./scripts/install-bench-deps.sh
	node bench/soak.mjs $(BUILD_DIR)/src/orlimo-engine ../shared/step-corpus/trj12_is1-oc-214.stp 10000

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan $(FUZZ_DIR)

# Benchmarks against the toolkit floor and the peers (installs Node packages into bench/;
# needs nodejs and npm, which scripts/install-bench-deps.sh provides).
bench: deps
	./scripts/install-bench-deps.sh
	cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DORLIMO_BENCH=ON
	cmake --build $(BUILD_DIR)
	node bench/step-bench.mjs $(BUILD_DIR)/src/orlimo-engine $(BUILD_DIR)/bench/step_floor ../shared/step-corpus 3
	node bench/mesh-bench.mjs $(BUILD_DIR)/src/orlimo-engine $(BUILD_DIR)/bench/weld_smooth_timing 3
