# The README's two commands: `make example` and `make check`.
BUILD      ?= build
BUILD_ASAN ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all setup build example test asan check check-build install-check pip-check stubtest bench clean

all: build

setup:
	@scripts/setup

$(BUILD)/CMakeCache.txt: | setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_ARGS)

build: setup $(BUILD)/CMakeCache.txt
	cmake --build $(BUILD) -j $(JOBS)

example: build
	@for f in examples/*.py; do \
	  echo "== $$f"; \
	  PYTHONPATH=$(BUILD)/python /usr/bin/python3 $$f || exit 1; \
	done

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The C++ and Python suites again under AddressSanitizer and
# UndefinedBehaviorSanitizer (the Python ones with the runtimes preloaded).
asan: setup
	cmake -S . -B $(BUILD_ASAN) -DCMAKE_BUILD_TYPE=Debug -DEBICS_SANITIZE=ON -DEBICS_WERROR=ON $(CMAKE_ARGS)
	cmake --build $(BUILD_ASAN) -j $(JOBS)
	cd $(BUILD_ASAN) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 ctest --output-on-failure -j $(JOBS)

# Our own check builds treat warnings as errors; a user's build never does.
check-build: setup
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEBICS_WERROR=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

# Installs into a temporary prefix and uses the result from there alone.
install-check: check-build
	scripts/check-install $(BUILD)

# pip install . into a fresh venv of Debian's python3, used from there alone,
# and the wheel against what cmake --install puts into site-packages.
pip-check: check-build
	JOBS=$(JOBS) scripts/check-pip $(BUILD)

# The type stubs against the built package.
stubtest: check-build
	scripts/stubtest $(BUILD)

check: check-build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)
	$(MAKE) install-check pip-check stubtest asan

bench: build
	@for b in $(BUILD)/bin/bench_*; do echo "== $$b"; $$b || exit 1; done

clean:
	rm -rf $(BUILD) $(BUILD_ASAN)
