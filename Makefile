# Two commands set everything up on a fresh Debian 12 machine: `make test` and `make demo`.
JOBS ?= 6
DEPS_STAMP := build/.deps-stamp

.PHONY: all deps release debug test demo evaluate bench install-check arm64 arm64-test asan tsan fuzz stress format format-check clean

all: release

$(DEPS_STAMP): deps/debian-packages.txt
	deps/install deps/debian-packages.txt
	@mkdir -p build && touch $@

deps: $(DEPS_STAMP)

release: $(DEPS_STAMP)
	cmake --preset release >/dev/null
	cmake --build --preset release -j $(JOBS)

debug asan tsan: $(DEPS_STAMP)
	cmake --preset $@ >/dev/null
	cmake --build --preset $@ -j $(JOBS)

test: release
	ctest --preset release

demo: release
	/usr/bin/python3 -m tools.demo --build build/release

# The wake word through the library is measured beside a copy of it built with the pass-through front models.
PASSTHROUGH = build/passthrough
evaluate: release
	/usr/bin/python3 -m tools.nnblob carried --out $(PASSTHROUGH)/models >/dev/null
	cmake -S . -B $(PASSTHROUGH) -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_CARRIED_DIR=$(abspath $(PASSTHROUGH))/models >/dev/null
	cmake --build $(PASSTHROUGH) -j $(JOBS) --target qel_vuv6_vivara
	/usr/bin/python3 -m tools.evaluate --build build/release --passthrough-build $(PASSTHROUGH) $(if $(SPEECH),--speech $(SPEECH))

# Measured cost: the front networks alone, then the whole library through its exports with the sample
# wake word on three beams (BENCH_ARGS, e.g. "--minutes 120 CONFIG", are handed to the latter). Both run;
# the target fails when either misses a goal.
BENCH_ARGS ?= resources/sample/product.ini
bench: release
	@status=0; build/release/bench/qel_bench || status=1; \
	build/release/bench/qel_library_bench $(BENCH_ARGS) || status=1; exit $$status

# Installs the release build into a temporary prefix and builds the example host against it.
install-check: release
	.ci/install-check build/release

# libFuzzer targets of every reader of outside bytes (clang), each run FUZZ_SECONDS, FUZZ_PARALLEL at once.
FUZZ_SECONDS ?= 10
FUZZ_PARALLEL ?= 4
fuzz: $(DEPS_STAMP)
	cmake --preset fuzz >/dev/null
	cmake --build --preset fuzz -j $(JOBS)
	tests/fuzz/run build/fuzz $(FUZZ_SECONDS) $(FUZZ_PARALLEL)

# The seeded stress run through the exports for STRESS_SECONDS under both sanitizers (ctest runs 4 s).
STRESS_SECONDS ?= 300
stress: $(DEPS_STAMP)
	for preset in asan tsan; do \
	  cmake --preset $$preset >/dev/null && cmake --build --preset $$preset -j $(JOBS) --target api_stress_test && \
	  QEL_STRESS_SECONDS=$(STRESS_SECONDS) build/$$preset/tests/api/api_stress_test || exit 1; \
	done

arm64:
	deps/install deps/debian-packages.txt deps/arm64-packages.txt
	cmake --preset arm64 >/dev/null
	cmake --build --preset arm64 -j $(JOBS)

arm64-test: arm64
	ctest --preset arm64

# The sources are the ones git tracks; outside a checkout both fail rather than check nothing.
SOURCES = git ls-files '*.cpp' '*.h' | grep . || { echo "no tracked sources: not a git checkout?" >&2; exit 1; }

format:
	@files=$$($(SOURCES)) && echo "$$files" | xargs clang-format -i

format-check:
	@files=$$($(SOURCES)) && echo "$$files" | xargs clang-format --dry-run --Werror

clean:
	rm -rf build
