# qel-drox top-level entry points. Every target installs what is missing first.
JOBS ?= $(shell nproc)
FUZZ_SECONDS ?= 20
BUILD := build

.PHONY: setup run test bench fuzz release clean

setup:
	@./scripts/setup.sh

release: setup
	cmake -S . -B $(BUILD)/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_TESTS=OFF -DQEL_BENCH=ON
	cmake --build $(BUILD)/release -j $(JOBS)

run: release
	$(BUILD)/release/drox/qel-drox

test: setup
	cmake -S . -B $(BUILD)/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQEL_SANITIZE=ON -DQEL_TESTS=ON
	cmake --build $(BUILD)/test -j $(JOBS)
	cd $(BUILD)/test && ctest --output-on-failure -j $(JOBS) --timeout 300

bench: release
	@set -e; for b in $(BUILD)/release/bench/bench_*; do [ -x "$$b" ] || continue; echo "== $$b"; $$b; done

fuzz: setup
	CC=clang-14 CXX=clang++-14 cmake -S . -B $(BUILD)/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQEL_FUZZ=ON -DQEL_TESTS=OFF
	cmake --build $(BUILD)/fuzz -j $(JOBS)
	@set -e; for f in $(BUILD)/fuzz/fuzz/fuzz_*; do \
	  [ -x "$$f" ] || continue; name=$$(basename $$f); mkdir -p fuzz/corpus/$$name; \
	  echo "== $$name ($(FUZZ_SECONDS) s)"; \
	  $$f -max_total_time=$(FUZZ_SECONDS) -print_final_stats=1 fuzz/corpus/$$name; \
	done

clean:
	rm -rf $(BUILD)
