# qel-drox top-level entry points. Every target installs what is missing first.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
FUZZ_JOBS ?= 1
BUILD := build

.PHONY: setup run test bench fuzz fuzz-coverage fuzz-seeds tsan lint release clean

setup:
	@./scripts/setup.sh

release: setup
	cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF -DQEL_BENCH=ON
	cmake --build $(BUILD)/release -j $(JOBS)

run: release
	$(BUILD)/release/drox/qel-drox

test: setup
	@start=$$(date +%s); \
	cmake -S . -B $(BUILD)/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON -DQEL_TESTS=ON && \
	cmake --build $(BUILD)/test -j $(JOBS) && built=$$(date +%s) && \
	echo "build: $$((built - start)) s" && \
	(cd $(BUILD)/test && ctest --output-on-failure -j $(JOBS) --timeout 300); status=$$?; \
	[ -n "$$built" ] && echo "build: $$((built - start)) s, tests: $$(($$(date +%s) - built)) s"; \
	exit $$status

bench: release
	@set -e; for b in $(BUILD)/release/bench/bench_*; do [ -x "$$b" ] || continue; echo "== $$b"; $$b; done

fuzz: setup
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(BUILD)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_FUZZ=ON -DQEL_TESTS=OFF
	cmake --build $(BUILD)/fuzz -j $(JOBS)
	fuzz/run.sh $(BUILD)/fuzz $(FUZZ_SECONDS) $(FUZZ_JOBS)

# The fuzz targets built for llvm-cov (no sanitizers); every corpus (seeds, what campaigns found,
# crash reproducers) replayed once, line counts per target under $(BUILD)/fuzz-cov/coverage/.
fuzz-coverage: setup
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(BUILD)/fuzz-cov -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_FUZZ=ON -DQEL_FUZZ_COVERAGE=ON -DQEL_TESTS=OFF
	cmake --build $(BUILD)/fuzz-cov -j $(JOBS)
	fuzz/coverage.sh $(BUILD)/fuzz-cov

# Rewrites the seed corpora (fuzz/seeds/<target>/) from the generator; commit the result.
fuzz-seeds: setup
	cmake -S . -B $(BUILD)/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON -DQEL_TESTS=ON
	cmake --build $(BUILD)/test -j $(JOBS) --target make_fuzz_seeds
	rm -rf fuzz/seeds/*/
	$(BUILD)/test/fuzz/make_fuzz_seeds fuzz/seeds

# The tests under ThreadSanitizer (not part of CI). tests/tsan.supp says what is suppressed and why.
# Built without unity batches, so it also shows a source that compiles only beside its neighbours.
tsan: setup
	cmake -S . -B $(BUILD)/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_TSAN=ON -DQEL_TESTS=ON -DQEL_UNITY=OFF
	cmake --build $(BUILD)/tsan -j $(JOBS)
	cd $(BUILD)/tsan && TSAN_OPTIONS="suppressions=$(CURDIR)/tests/tsan.supp second_deadlock_stack=1 history_size=7" \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

# Clang's thread-safety analysis (-Wthread-safety, findings are errors) over every library source,
# with the compile flags of a clang configuration in $(BUILD)/lint; nothing is built.
lint: setup
	scripts/lint.sh $(BUILD)/lint $(JOBS)

clean:
	rm -rf $(BUILD)
