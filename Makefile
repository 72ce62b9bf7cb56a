# The two commands: `make run` (the main job) and `make test` (build + all tests).
JOBS ?= $(shell nproc)

.PHONY: run test bootstrap dev tsan release package bench fuzz fuzz-run format clean

bootstrap:
	@bash scripts/bootstrap.sh

dev: bootstrap
	@cmake --preset dev >/dev/null
	@cmake --build --preset dev -j $(JOBS)

tsan: bootstrap
	@cmake --preset tsan >/dev/null
	@cmake --build --preset tsan -j $(JOBS)

release: bootstrap
	@cmake --preset release >/dev/null
	@cmake --build --preset release -j $(JOBS)

# Every test in the AddressSanitizer/UndefinedBehaviorSanitizer tree, then the
# unit and end-to-end tests again in the ThreadSanitizer tree (the shuffled
# whole-program reruns are left to the first pass). scripts/tsan.supp names only
# libraries built without ThreadSanitizer. The release tree is what the package
# test (label package, in the first pass) packs, installs and runs.
#
# Each tree's tests get a temporary folder of their own (TMPDIR), made afresh
# for every run, so a run leaves nothing in /tmp or /dev/shm; what a failed
# run left stays there to be looked at until the next one.
test: dev tsan release
	@rm -rf build/dev/test-tmp build/tsan/test-tmp && mkdir -p build/dev/test-tmp build/tsan/test-tmp
	@cd build/dev && TMPDIR=$(CURDIR)/build/dev/test-tmp ctest --output-on-failure -j $(JOBS) --timeout 600
	@cd build/tsan && TMPDIR=$(CURDIR)/build/tsan/test-tmp \
		TSAN_OPTIONS="second_deadlock_stack=1 suppressions=$(CURDIR)/scripts/tsan.supp $(TSAN_OPTIONS)" \
		ctest --output-on-failure -j $(JOBS) --timeout 900 -L 'unit|e2e' -E '[.]shuffled$$'

# The Debian package (with its -dbgsym package) and the self-extracting
# installer, in build/release/, then checked as the package test checks them.
package: release
	@cd build/release && cpack
	@bash packaging/linux/package_tests.sh build/release

run: release
	@bash scripts/run.sh build/release/bin $(IMAGE)

bench: bootstrap
	@cmake --preset bench >/dev/null
	@cmake --build --preset bench -j $(JOBS)
	@bash benchmarks/run.sh build/bench/bin

fuzz: bootstrap
	@cmake --preset fuzz >/dev/null
	@cmake --build --preset fuzz -j $(JOBS)

# Every fuzz target for FUZZ_SECONDS (default 30) each, one after the other.
fuzz-run: fuzz
	@bash fuzz/run.sh build/fuzz/bin

format:
	@git ls-files '*.c' '*.cpp' '*.h' '*.hpp' | xargs clang-format -i

clean:
	@rm -rf build
