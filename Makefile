# Two commands matter: `make run` boots the simulated arm, `make test` runs
# every test. Both install what is missing first.
MAKEFLAGS += --no-print-directory
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build/release
TBUILD ?= build/test
ARGS  ?=

.PHONY: all deps deps-run deps-build deps-target build run test bench target clean

all: build

# Each step installs only its own share (scripts/setup-deps GROUP...): the
# cross toolchain and the emulator only for target and test.
deps:
	@scripts/setup-deps
deps-run:
	@scripts/setup-deps run
deps-build:
	@scripts/setup-deps run test
deps-target:
	@scripts/setup-deps run target

build: deps-build
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS)

# Builds the simulator only: booting the arm does not wait for every test to
# compile. Options go in ARGS, e.g. make run ARGS="--time free --until 60".
run: deps-run
	@cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
	@cmake --build $(BUILD) -j $(JOBS) --target quorbilant-sim
	@$(BUILD)/quorbilant-sim $(ARGS)

test: deps
	@cmake -S . -B $(TBUILD) -DCMAKE_BUILD_TYPE=Debug -DQSIM_SANITIZE=ON >/dev/null
	@cmake --build $(TBUILD) -j $(JOBS)
	@cd $(TBUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The firmware on the board's instruction set: cross build (warnings as
# errors) and the control-cycle budget on QEMU; `make test` runs it too.
target: deps-target
	@scripts/target-check build/target

bench: build
	@scripts/run-benchmarks $(BUILD)

clean:
	rm -rf build
