# The two commands of the README: `make run` and `make test`; `make deb` builds
# the Debian package.
BUILD_DIR ?= build
BUILD_TYPE ?= RelWithDebInfo
JOBS ?= $(shell nproc)

.PHONY: run test build deps deb clean

deps:
	@scripts/install-deps

# Configured once: afterwards the build runs CMake again by itself when a
# CMakeLists.txt changes. CMAKE_ARGS on the command line configures anew.
$(BUILD_DIR)/build.ninja: | deps
	@cmake -S . -B $(BUILD_DIR) -G Ninja -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) $(CMAKE_ARGS) >/dev/null
ifneq ($(CMAKE_ARGS),)
.PHONY: $(BUILD_DIR)/build.ninja
endif

build: deps $(BUILD_DIR)/build.ninja
	@cmake --build $(BUILD_DIR) -j $(JOBS)

run: build
	./$(BUILD_DIR)/junction $(ARGS)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

deb: build
	scripts/build-deb $(BUILD_DIR)

clean:
	rm -rf $(BUILD_DIR)
