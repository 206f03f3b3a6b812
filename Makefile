# Wraps CMake. `make run` and `make test` install missing Debian packages first.
BUILD_DIR ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all build test run deps clean bench

all: build

deps:
	@scripts/install-deps build

$(BUILD_DIR)/CMakeCache.txt:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_FLAGS)

build: $(BUILD_DIR)/CMakeCache.txt
	cmake --build $(BUILD_DIR) -j $(JOBS)

test: deps
	$(MAKE) build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS)

run: deps
	$(MAKE) build
	@scripts/make-webhooks-file webhooks.yaml examples/webhooks.yaml
	./$(BUILD_DIR)/corvane-server

# Micro-benchmarks and a Release server for bench/load.sh, in their own build directory.
bench:
	@scripts/install-deps build bench
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DCORVANE_BENCH=ON -DCORVANE_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	@echo "Run the micro-benchmarks: build-bench/service_bench; the load benchmark: bench/load.sh"

clean:
	rm -rf $(BUILD_DIR)

# Debian package, built in a tree of its own with the install prefix /usr:
# $(PACKAGE_BUILD_DIR)/corvane-server_<version>_<arch>.deb
PACKAGE_BUILD_DIR ?= build-package
.PHONY: package
package:
	@scripts/install-deps build package
	cmake -S . -B $(PACKAGE_BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr -DCORVANE_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(PACKAGE_BUILD_DIR) -j $(JOBS)
	cd $(PACKAGE_BUILD_DIR) && cpack -G DEB
