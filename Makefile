# Everyday commands once make is installed; they call ./corvael.sh, the README's entry point
# (which needs nothing but a bare Debian 12):
#   make run   - set up, build the program, boot ROM and demo disc, and run them
#   make test  - set up, build everything and run the whole test suite
# Extra: make test-asan (AddressSanitizer + UndefinedBehaviorSanitizer build of the suite).
#        make test-tsan (the threaded parts' tests built with ThreadSanitizer; also in make test, and
#        run once more on their own by .ci/run).
#        make fuzz FUZZ_SECONDS=60 FUZZ_TARGET=all (libFuzzer harnesses of tests/fuzz, clang).
BUILD ?= build
ASAN_BUILD ?= build-asan
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=
# Empty: corvael.sh runs our own boot ROM with the demo disc.
RUN_ARGS ?=

CORVAEL_SH = BUILD="$(BUILD)" JOBS="$(JOBS)" CMAKE_FLAGS="$(CMAKE_FLAGS)" sh ./corvael.sh

.PHONY: setup configure build run test test-asan test-tsan fuzz clean

setup:
	@$(CORVAEL_SH) setup

configure:
	@$(CORVAEL_SH) configure

build:
	@$(CORVAEL_SH) build

run:
	@$(CORVAEL_SH) run $(RUN_ARGS)

test:
	@$(CORVAEL_SH) test

test-asan: setup
	cmake -G Ninja -S . -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DCORVAEL_SANITIZE=ON -DCORVAEL_BENCH=OFF \
	  -DCORVAEL_DEPS_PREFIX="$$(tail -n1 .deps-prefix)" $(CMAKE_FLAGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	ctest --test-dir $(ASAN_BUILD) -j $(JOBS) --output-on-failure --timeout 900

# The threaded parts' ThreadSanitizer tests alone (label tsan): any report fails; a hang fails at
# the time-out.
test-tsan: configure
	cmake --build $(BUILD) -j $(JOBS) --target corvael_tsan_tests
	ctest --test-dir $(BUILD) -L tsan --no-tests=error --output-on-failure --timeout 300

# Fuzzing: clang's libFuzzer with AddressSanitizer and UndefinedBehaviorSanitizer, each harness
# (or the one named by FUZZ_TARGET) for FUZZ_SECONDS from its corpus in tests/fuzz/corpus.
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_TARGET ?= all
fuzz:
	@CORVAEL_SETUP_FUZZ=1 bash tools/setup.sh > .deps-prefix.tmp && mv .deps-prefix.tmp .deps-prefix
	cmake -G Ninja -S . -B $(FUZZ_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
	  -DCMAKE_CXX_COMPILER=clang++ -DCORVAEL_FUZZ=ON -DCORVAEL_TESTS=OFF -DCORVAEL_BENCH=OFF \
	  -DCORVAEL_DEPS_PREFIX="$$(tail -n1 .deps-prefix)" $(CMAKE_FLAGS)
	cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzzers
	bash tests/fuzz/run_fuzzers.sh $(FUZZ_BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGET)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(FUZZ_BUILD) .deps-prefix
