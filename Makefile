# Dravik: make run | make test | make asan | make bench | make fuzz
JOBS  ?= $(shell nproc)
CMAKE_FLAGS ?=
# make fuzz: seconds per target, and the targets (all when empty)
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=

.PHONY: run test asan bench fuzz setup build clean

setup:
	@bash scripts/setup

build: setup
	cmake -S . -B build -DDRAVIK_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build build -j $(JOBS)

run: build
	./build/dravik

test: setup
	cmake -S . -B build-test -DDRAVIK_TESTS=ON $(CMAKE_FLAGS)
	cmake --build build-test -j $(JOBS)
	@# The run's temporary folder tells its loop devices and mounts from the machine's, and the
	@# run's name, in the environment of everything it starts, its processes: whatever is left of
	@# them at the end fails the run, also when every test passed. A program started from build-test
	@# by hand beside the run is left alone.
	run="$$(mktemp -d /tmp/dravik-suite-XXXXXX)" && chmod 1777 "$$run" && export TMPDIR="$$run" && \
	export DRAVIK_TEST_RUN="$${run##*/}" && \
	{ (cd build-test && QT_QPA_PLATFORM=offscreen ctest --output-on-failure -j $(JOBS) --timeout 600) && \
	  bash scripts/run-tests-shuffled build-test; passed=$$?; \
	  bash scripts/check-test-leftovers --clean "$$run" && rm -rf --one-file-system "$$run" && exit $$passed; }

asan: setup
	cmake -S . -B build-asan -DDRAVIK_TESTS=ON -DDRAVIK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)
	cmake --build build-asan -j $(JOBS)
	cd build-asan && QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/fuzz/lsan.supp:print_suppressions=0 \
	  ctest --output-on-failure -j $(JOBS) --timeout 900

bench: setup
	cmake -S . -B build-bench -DDRAVIK_BENCH=ON -DCMAKE_BUILD_TYPE=Release $(CMAKE_FLAGS)
	cmake --build build-bench -j $(JOBS)
	bash bench/compare.sh build-bench

fuzz: setup
	FUZZ_SECONDS=$(FUZZ_SECONDS) JOBS=$(JOBS) CMAKE_FLAGS="$(CMAKE_FLAGS)" bash scripts/fuzz $(FUZZ_TARGETS)

clean:
	rm -rf build build-test build-asan build-bench build-fuzz
