# The three commands of the project. Each first installs what is missing.
JOBS ?= $(shell nproc)
ARGS ?=

.PHONY: run test bench bootstrap build build-test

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
