# Two commands matter: `make run` boots the simulated arm, `make test` runs
# every test. Both install what is missing first.
MAKEFLAGS += --no-print-directory
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build/release
TBUILD ?= build/test
ARGS  ?=

.PHONY: all deps build run test bench soak target clean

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

bench: build
	@scripts/run-benchmarks $(BUILD)

# An hour of the arm's life with no host: random operator actions, motor
# faults and resets, judged afterwards (scripts/soak; `make test` runs a
# short one). SOAK_SECONDS and SOAK_SEED change the run.
SOAK_SECONDS ?= 3600
SOAK_SEED ?= 1
soak: build
	@scripts/soak --sim $(BUILD)/quorbilant-sim --seconds $(SOAK_SECONDS) --seed $(SOAK_SEED)

clean:
	rm -rf build
