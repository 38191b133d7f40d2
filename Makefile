# Two commands matter: `make run` boots the simulated arm, `make test` runs
# every test. Both install what is missing first.
MAKEFLAGS += --no-print-directory
JOBS  ?= $(shell nproc 2>/dev/null || echo 2)
BUILD ?= build/release
TBUILD ?= build/test
ARGS  ?=

# The network stack's source tree: scripts/setup-deps fetches it there and
# CMake builds it from there.
export QSIM_LWIP_SRC ?= $(or $(XDG_CACHE_HOME),$(HOME)/.cache)/quorbilant/lwip

.PHONY: all deps deps-run deps-build deps-target build run test test-build test-repeat bench target fault-sweep motion-sweep flash-sweep soak-sweep wall-sweep python soak fuzz format clean view net-test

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

# The sanitizer build every test runs on (test and test-repeat).
test-build: deps view
	@cmake -S . -B $(TBUILD) -DCMAKE_BUILD_TYPE=Debug -DQSIM_SANITIZE=ON >/dev/null
	@cmake --build $(TBUILD) -j $(JOBS)

test: test-build
	@cd $(TBUILD) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The whole suite N times in a row on one build (as `make test` builds it),
# to see a flaky test before CI does: per run its failures, at the end per
# test how often it failed, and the first failure's output of each kept in
# a folder of its own below $(TBUILD)/repeat (scripts/test-repeat).
N ?= 10
test-repeat: test-build
	@scripts/test-repeat --build $(TBUILD) --runs $(N) --jobs $(JOBS)

# The firmware on the board's instruction set: cross build (warnings as
# errors) and the control-cycle budget on QEMU; `make test` runs it too.
target: deps-target
	@scripts/target-check build/target

# The sweeps go through scripts/sweep on Dask's scheduler: a local cluster of
# this machine's cores, or a cluster with SWEEP_ARGS="--scheduler tcp://HOST:PORT";
# each writes a report (JSON, table, plot) under build/sweeps/.
SWEEP_ARGS ?=

# Every motor faulted, silenced and power-cycled in every mode of the arm,
# each case a process (`make test` tries each mode and kind on one motor).
fault-sweep: build
	@scripts/sweep faults --sim $(BUILD)/quorbilant-sim $(SWEEP_ARGS)

# Flicks let go, host forces, resets and faults at four postures with the
# world's friction and gravity off the model (`make test` runs a sample).
motion-sweep: build
	@QSIM_BIN=$(BUILD)/quorbilant-sim QSIM_MOTION_SWEEP=full /usr/bin/python3 Tests/integration/test_motion_sweep.py

# Coverage-guided fuzzing with clang's libFuzzer, each target FUZZ_SECONDS
# (default 180) on its corpus in Tests/fuzz/corpus/, which grows in the tree.
FUZZ_SECONDS ?= 180
fuzz:
	@scripts/setup-deps fuzz
	@JOBS=$(JOBS) scripts/run-fuzz build/fuzz $(FUZZ_SECONDS)

bench: build
	@scripts/run-benchmarks $(BUILD)

# Walls of 500 to 5000 N/m rendered by the board against the operator's arm
# on the grip, loose to stiff, at four poses, state periods 5 and 30 ms and
# added host delays of 0 to 50 ms, and slides along the wall: 252 realtime runs
# (scripts/wall-case; `make test` runs five), five at once by default since
# each has a host loop of its own on the wall clock. SWEEP_ARGS="--motor-rate
# 2500" for the motors' loop at a quarter of its rate.
wall-sweep: build
	@scripts/sweep wall --workers 5 --sim $(BUILD)/quorbilant-sim $(SWEEP_ARGS)

# Power cuts at every pair of byte positions of two saves in a row, from each
# starting state of the flash, in shards of the first save's positions
# (`make test` cuts the second save at a sample of positions).
flash-sweep: build
	@scripts/sweep flash --build $(BUILD) $(SWEEP_ARGS)

# The live view's page (`armctl view`): its npm packages installed from the
# lock file (from npm's cache when offline) and copied with the page into
# Tools/view/dist, which the server serves.
view:
	@cd Tools/view && { test -d node_modules || npm ci --prefer-offline --no-audit --no-fund; } && node build.mjs

# The host library (Tools/python) installed, editable, in build/venv, with
# Debian's python3 packages visible and nothing downloaded: afterwards
# build/venv/bin/python imports quorbilant from any folder and
# build/venv/bin/armctl is the command line.
VENV ?= build/venv
python: deps-build
	@test -x $(VENV)/bin/pip || /usr/bin/python3 -m venv --system-site-packages $(VENV)
	@$(VENV)/bin/pip install -q --no-build-isolation --no-deps --no-index -e Tools/python
	@echo "host library installed: $(VENV)/bin/python -c 'import quorbilant', $(VENV)/bin/armctl --help"

# An hour of the arm's life with no host: random operator actions, motor
# faults and resets, judged afterwards (scripts/soak; `make test` runs a
# short one). SOAK_SECONDS and SOAK_SEED change the run.
SOAK_SECONDS ?= 3600
SOAK_SEED ?= 1
soak: build
	@scripts/soak --sim $(BUILD)/quorbilant-sim --seconds $(SOAK_SECONDS) --seed $(SOAK_SEED)

# Soaks of SOAK_SEEDS seeds (default 1-200), SOAK_SECONDS each, one a process.
SOAK_SEEDS ?= 1-200
soak-sweep: build
	@scripts/sweep soak --sim $(BUILD)/quorbilant-sim --seeds $(SOAK_SEEDS) --seconds $(SOAK_SECONDS) $(SWEEP_ARGS)

# The host connections through the user-mode wire at full length (50 cable
# replugs and more; `make test` runs a short version):
# Tests/integration/test_net_hosts.py.
net-test: build
	@QSIM_NET_LONG=1 QSIM_BIN=$(BUILD)/quorbilant-sim QSIM_SRC=$(CURDIR) QSIM_BUILD=$(BUILD) \
	  /usr/bin/python3 Tests/integration/test_net_hosts.py

# The layout in .clang-format applied in place to the host port and the
# world: their C++ sources and headers (Port/Host/arch included; the C PHY
# driver is left as written). Nothing checks the layout in a build.
FORMAT_DIRS ?= Port/Host Sim/World
format:
	@scripts/setup-deps format
	@files=$$(find $(FORMAT_DIRS) -type f \( -name '*.h' -o -name '*.cpp' \) | sort); \
	  clang-format -i $$files && echo "format: $$(echo $$files | wc -w) files laid out; git diff shows what changed"

clean:
	rm -rf build
