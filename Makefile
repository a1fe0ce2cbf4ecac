# Front door of the build. `make run` builds and starts Flashkit, `make test` builds and runs the tests.
JOBS ?= $(shell nproc)

.PHONY: all deps build run test test-asan bench format clean

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake --preset dev
	cmake --build --preset dev -j $(JOBS)

run: build
	build/dev/src/flashkit $(ARGS)

test: build
	ctest --preset dev -j $(JOBS)

test-asan: deps
	cmake --preset dev-asan
	cmake --build --preset dev-asan -j $(JOBS)
	ctest --preset dev-asan -j $(JOBS)

bench: build
	bench/run-all.sh build/dev

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
