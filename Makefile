# Wraps CMake. `make run` and `make test` install missing Debian packages first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# Targets `make build` builds; empty builds all of them.
BUILD_TARGETS ?=

.PHONY: all build test run deps test-deps clean bench

all: build

deps:
	@scripts/install-deps build
# The test suite also runs the docs' proxy, browser and monitoring examples, and etcd clusters.
test-deps:
	@scripts/install-deps build proxy monitoring etcd

# Configured every time, so CMAKE_FLAGS also reach a build directory that exists already.
build:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(BUILD_DIR) -j $(JOBS) $(if $(BUILD_TARGETS),--target $(BUILD_TARGETS))

test: test-deps
	$(MAKE) build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

# Builds the server alone, not the tests. The server starts silently, so the line before it
# says where it serves; PORT (default 7200) is read by the server and by these lines alike.
run: deps
	@$(MAKE) --no-print-directory build BUILD_TARGETS=corvane-server
	@scripts/make-webhooks-file webhooks.yaml examples/webhooks.yaml
	@port=$${PORT:-7200}; case "$$port" in \
	0) where="a free port the system picks" ;; \
	*[!0-9]*) where="the port of service $$port, every local address" ;; \
	*) where="http://localhost:$$port/ (every local address, port $$port)" ;; esac; \
	echo "corvane-server: serving the hooks of webhooks.yaml on $$where; Ctrl-C stops it"
	@WEBHOOK_CONFIG_FILE=webhooks.yaml ./$(BUILD_DIR)/corvane-server

# Micro-benchmarks and a Release server for bench/load.sh, in their own build directory.
bench:
	@scripts/install-deps build bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON -DCORVANE_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	@echo "Run the micro-benchmarks: build-bench/service_bench; the load benchmark: bench/load.sh"

# The fuzzers' learned corpus lives in fuzz/corpus/, outside the build directories, and stays.
clean:
	rm -rf $(BUILD_DIR) build-*

# Debian package, built in a tree of its own with the install prefix /usr:
# $(PACKAGE_BUILD_DIR)/corvane-server_<version>_<arch>.deb
PACKAGE_BUILD_DIR ?= build-package
# Debian's hardening flags (fortified functions, stack protector, read-only relocations bound
# at start), as dpkg-buildflags gives them to every package.
PACKAGE_BUILDFLAGS = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
.PHONY: package
package:
	@scripts/install-deps build package
	cmake -S . -B $(PACKAGE_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo \
		-DCMAKE_INSTALL_PREFIX=/usr -DCORVANE_TESTS=OFF \
		-DCMAKE_CXX_FLAGS="$$($(PACKAGE_BUILDFLAGS) CPPFLAGS) $$($(PACKAGE_BUILDFLAGS) CXXFLAGS)" \
		-DCMAKE_EXE_LINKER_FLAGS="$$($(PACKAGE_BUILDFLAGS) LDFLAGS)" $(CMAKE_FLAGS)
	cmake --build $(PACKAGE_BUILD_DIR) -j $(JOBS)
	cd $(PACKAGE_BUILD_DIR) && cpack -G DEB

# Sanitizer runs, each in its own build directory: the whole suite under AddressSanitizer with
# UndefinedBehaviorSanitizer, and the concurrency tests under ThreadSanitizer. Any report fails
# the run: the options below make every sanitizer stop the process at its first finding.
ASAN_BUILD_DIR ?= build-asan
TSAN_BUILD_DIR ?= build-tsan
ASAN_ENV = ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:strict_string_checks=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp \
	UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
TSAN_ENV = TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# The tests that run requests or log lines on several threads at once, and the programs that
# hold them: only these are built under ThreadSanitizer.
TSAN_TESTS ?= ClientsStress\.|StormStress\.|DeliveryStress\.|DeliveryEndToEnd\.|Concurren|NeverInterleave|LockedSpan|NeverMix|LogEndToEnd|LogQueue|StateRecordEndToEnd|LongPollEndToEnd|MetricsEndToEnd|Metrics\.Counts|LoopInbox
TSAN_TARGETS ?= corvane-server clients_stress_test cut_clients_stress_test storm_stress_test \
	concurrency_e2e_test log_test \
	webhook_read_test webhook_write_test log_e2e_test log_queue_test state_record_test \
	delivery_stress_test delivery_e2e_test \
	state_record_e2e_test watch_e2e_test metrics_test loop_inbox_test
.PHONY: test-asan test-tsan
test-asan: test-deps
	cmake -S . -B $(ASAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=asan $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD_DIR) -j $(JOBS)
	cd $(ASAN_BUILD_DIR) && $(ASAN_ENV) ctest --output-on-failure -j $(JOBS)
test-tsan: deps
	cmake -S . -B $(TSAN_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_SANITIZE=tsan $(CMAKE_FLAGS)
	cmake --build $(TSAN_BUILD_DIR) -j $(JOBS) --target $(TSAN_TARGETS)
	cd $(TSAN_BUILD_DIR) && $(TSAN_ENV) ctest --output-on-failure --no-tests=error -j $(JOBS) -R '$(TSAN_TESTS)'

# Fuzz targets (clang and libFuzzer), and a timed run of each from its seeds:
# `make fuzz-run FUZZ_SECONDS=60` runs each target a minute.
FUZZ_BUILD_DIR ?= build-fuzz
FUZZ_SECONDS ?= 15
.PHONY: fuzz fuzz-run
fuzz:
	@scripts/install-deps build fuzz
	cmake -S fuzz -B $(FUZZ_BUILD_DIR) -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD_DIR) -j $(JOBS)
fuzz-run: fuzz
	FUZZ_BUILD_DIR=$(FUZZ_BUILD_DIR) fuzz/run.sh $(FUZZ_SECONDS)
