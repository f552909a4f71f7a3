# The three commands of the project. Each first installs what is missing.
JOBS ?= $(shell nproc)
ARGS ?=
# Seconds per fuzz target for `make fuzz`; empty builds them only.
FUZZ_TIME ?=

.PHONY: run test bench fuzz bootstrap build build-test

bootstrap:
	@./scripts/bootstrap

build: bootstrap
	@cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
	@cmake --build build -j$(JOBS) --target dizudor-izedirav

run: build
	./build/dizudor-izedirav $(ARGS)

build-test: bootstrap
	@cmake -S . -B build-test -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDIZUDOR_TEST_HOOKS=ON \
	  -DDIZUDOR_SANITIZE=ON -DDIZUDOR_TESTS=ON >/dev/null
	@cmake --build build-test -j$(JOBS)

test: build-test
	cd build-test && ctest --output-on-failure -j$(JOBS) --timeout 900

bench: bootstrap
	@cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DDIZUDOR_BENCH=ON >/dev/null
	@cmake --build build-bench -j$(JOBS)
	@set -e; for b in build-bench/bench/*_bench; do echo "== $$(basename $$b)"; $$b; done
	@# The server measurements need the fake hosts, so they run an optimised build with the seams in.
	@cmake -S . -B build-bench-seams -DCMAKE_BUILD_TYPE=Release -DDIZUDOR_TEST_HOOKS=ON >/dev/null
	@cmake --build build-bench-seams -j$(JOBS) --target dizudor-izedirav
	@set -e; for b in bench/*_bench.mjs; do echo "== $$(basename $$b .mjs)"; \
	  DIZUDOR_BINARY=$(CURDIR)/build-bench-seams/dizudor-izedirav node $$b; done

# libFuzzer targets in their own tree (clang 16, instrumented). With FUZZ_TIME
# every target runs that many seconds side by side: new inputs go to
# build-fuzz/corpus/<target>, crashes to build-fuzz/findings/.
fuzz: bootstrap
	@cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-16 \
	  -DDIZUDOR_FUZZ=ON >/dev/null
	@cmake --build build-fuzz -j$(JOBS) --target fuzz_targets
	@set -e; if [ -n "$(FUZZ_TIME)" ]; then \
	  mkdir -p build-fuzz/findings; pids=""; \
	  for b in build-fuzz/tests/fuzz/*_fuzz; do \
	    n=$$(basename $$b _fuzz); mkdir -p build-fuzz/corpus/$$n; \
	    dict=""; [ -f tests/fuzz/$$n.dict ] && dict="-dict=tests/fuzz/$$n.dict"; \
	    seeds=""; [ -d tests/fuzz/corpus/$$n ] && seeds="tests/fuzz/corpus/$$n"; \
	    $$b -max_total_time=$(FUZZ_TIME) -timeout=25 -rss_limit_mb=4096 $$dict \
	      -artifact_prefix=build-fuzz/findings/$$n- build-fuzz/corpus/$$n $$seeds \
	      >build-fuzz/findings/$$n.log 2>&1 & pids="$$pids $$!"; \
	  done; \
	  status=0; for p in $$pids; do wait $$p || status=1; done; \
	  for l in build-fuzz/findings/*.log; do echo "== $$l"; grep -E "DONE|Done [0-9]+ runs|ERROR|SUMMARY" $$l | tail -3; done; \
	  exit $$status; \
	fi
