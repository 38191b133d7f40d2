# Two commands matter: `make run` boots the simulated arm, `make test` runs
# every test. Both install what is missing first.
MAKEFLAGS += --no-print-directory
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build/release
TBUILD ?= build/test
ARGS  ?=

.PHONY: all deps build run test bench target fuzz clean

all: build

deps:
	@scripts/setup-deps

build: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Builds the simulator only: booting the arm does not wait for every test to
# compile. Options go in ARGS, e.g. make run ARGS="--time free --until 60".
run: deps
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target quorbilant-sim
	@$(BUILD)/quorbilant-sim $(ARGS)

test: deps
	@cmake -S . -B $(TBUILD) -DCMAKE_BUILD_TYPE=Debug -DQSIM_SANITIZE=ON >/dev/null
	@cmake --build $(TBUILD) -j $(JOBS)
	@cd $(TBUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The firmware on the board's instruction set: cross build (warnings as
# errors) and the control-cycle budget on QEMU; `make test` runs it too.
target: deps
	@scripts/target-check build/target

# Coverage-guided fuzzing with clang's libFuzzer, each target FUZZ_SECONDS
# (default 180) on its corpus in Tests/fuzz/corpus/, which grows in the tree.
FUZZ_SECONDS ?= 180
fuzz:
	@scripts/setup-deps fuzz
	@JOBS=$(JOBS) scripts/run-fuzz build/fuzz $(FUZZ_SECONDS)

bench: build
	@scripts/run-benchmarks $(BUILD)

clean:
	rm -rf build
