# Front door of the build. `make run` builds and starts Flashkit, `make test` builds and runs the tests.
JOBS ?= $(shell nproc)
# WERROR=ON (as CI sets it) makes every compiler warning an error.
WERROR ?= OFF

.PHONY: all deps build run test test-loaded test-asan bench deb format check-includes tidy clean avrdude8

all: build

deps:
	@scripts/install-deps.sh

build: deps
	cmake --preset dev -DFLASHKIT_WERROR=$(WERROR)
	cmake --build --preset dev -j $(JOBS)

run: build
	build/dev/src/flashkit $(ARGS)

test: build
	ctest --preset dev -j $(JOBS)

# The tests on a busy machine: three busy loops per core beside them (ended however the run ends)
# and twice as many test jobs as cores.
test-loaded: build
	@cores=$$(nproc); loops=""; \
	trap 'kill $$loops 2>/dev/null' EXIT; trap 'exit 130' INT TERM; \
	for i in $$(seq $$((3 * cores))); do sh -c 'while :; do :; done' & loops="$$loops $$!"; done; \
	echo "$$((3 * cores)) busy loops; ctest -j $$((2 * cores))"; \
	ctest --preset dev -j $$((2 * cores))

test-asan: deps
	cmake --preset dev-asan -DFLASHKIT_WERROR=$(WERROR)
	cmake --build --preset dev-asan -j $(JOBS)
	ctest --preset dev-asan -j $(JOBS)

# avrdude 8.2 built from its source kit into /opt/avrdude-8.2, for the end-to-end tests that run
# against both avrdude 7.1 (Debian's) and 8.2; without the kit those tests are skipped.
AVRDUDE8_KIT ?= $(firstword $(wildcard ../shared/avrdude-8.2 /work/shared/avrdude-8.2))
avrdude8:
	@if [ -n "$(AVRDUDE8_KIT)" ]; then bash $(AVRDUDE8_KIT)/build.sh; \
	else echo "no avrdude 8.2 source kit here: the tests against avrdude 8.2 are skipped"; fi

bench: build
	bench/run-all.sh build/dev

# The Debian package, build/dev/flashkit_<version>_<arch>.deb: `sudo apt install ./build/dev/flashkit_*.deb`.
deb: build
	cd build/dev && cpack -G DEB

# Rooms include only rooms below them; core files include no widgets header.
check-includes:
	.ci/check-includes

# clang-tidy (.clang-tidy) over the sources, with the dev build's compile commands.
tidy: build
	run-clang-tidy -quiet -j $(JOBS) -p build/dev '^$(CURDIR)/src/'

format:
	git ls-files '*.cpp' '*.h' | xargs clang-format -i

clean:
	rm -rf build
