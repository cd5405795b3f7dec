# Thin wrapper around CMake. `make run` and `make test` work on a fresh
# Debian machine: they install missing packages first, `make run` only what
# the program needs (scripts/packages-run.txt), `make test` also what the
# tests need (scripts/packages-test.txt).
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)

.PHONY: all deps deps-run configure configure-run build run test asan-test bench package install clean

all: build

deps-run:
	@scripts/install-deps run

deps:
	@scripts/install-deps test

# A build tree made by `make run` has the tests and tools switched off;
# every other target switches them on (a cheap reconfigure when cached).
configure-run: deps-run
	@[ -f $(BUILD)/CMakeCache.txt ] || \
	  cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF -DTTSPROBE_TOOLS=OFF

configure: deps
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DTTSPROBE_TOOLS=ON

build: configure
	cmake --build $(BUILD) -j $(JOBS)

run: configure-run
	cmake --build $(BUILD) -j $(JOBS) --target ttsprobe ttsclient
	@scripts/run-window $(BUILD)/bin/ttsprobe

test: build
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

# Core and speech-library tests again under AddressSanitizer and UBSan.
asan-test: deps
	cmake -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DTTSPROBE_SANITIZE=ON
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) --output-on-failure -j $(JOBS) -L 'core|ttsclient'

bench: build
	@status=0; \
	scripts/bench $(BUILD) || status=1; \
	$(BUILD)/bin/ttsclient_bench || status=1; \
	$(BUILD)/bin/ttsclient_service_bench || status=1; \
	$(BUILD)/bin/check_bench || status=1; \
	$(BUILD)/bin/audio_bench || status=1; \
	$(BUILD)/bin/merge_bench || status=1; \
	$(BUILD)/bin/compare_bench || status=1; \
	$(BUILD)/bin/bench_html || status=1; \
	bench/startup.sh $(BUILD) || status=1; \
	LC_ALL=C.UTF-8 $(BUILD)/bin/bench_playback 20 || status=1; \
	exit $$status

# Debian package in $(BUILD)/, checked in a scratch root.
package: build
	scripts/check-package $(BUILD)

install: build
	cmake --install $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
