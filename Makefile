BUILD ?= build
JOBS ?= $(shell nproc)
# Many tests wait on processes, sockets, files and the bounded waits they check rather than
# compute: twice as many run as there are cores, and at least six, so that the waiting ones leave
# no core idle.
TEST_JOBS ?= $(shell n=$$(( $$(nproc) * 2 )); [ $$n -lt 6 ] && n=6; echo $$n)
FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60

PREFIX ?= $(value HOME)/.local
DESTDIR ?=

.PHONY: deps configure build run test asan asan-smoke fuzz fuzz-build fuzz-smoke bench clean install uninstall package

deps:
	@scripts/install-deps

# CI reads no backtrace's source lines: its build leaves out the line tables (a quicker build).
DEBUG_INFO ?= $(if $(filter true,$(CI)),OFF,ON)

# A build from a fresh checkout compiles files in batches (far quicker on a small machine); a
# build that is edited and rebuilt often is quicker with UNITY=OFF.
UNITY ?= ON

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLX_DEBUG_INFO=$(DEBUG_INFO) -DLX_UNITY=$(UNITY) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/lanternix $(ARGS)

# The desktop shell's tests (label gui) run one at a time on a virtual display that is not reset
# between them (a test connecting during a reset finds no display). A test that fails is run
# again once; after each ctest run, scripts/tests-run-again names every test that passed only then.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) -LE gui --repeat until-pass:2; \
		status=$$?; "$(CURDIR)/scripts/tests-run-again" .; exit $$status
	cd $(BUILD) && xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" ctest --output-on-failure -L gui --repeat until-pass:2; \
		status=$$?; "$(CURDIR)/scripts/tests-run-again" .; exit $$status

# Any sanitizer report ends the test that raised it, so a report fails the run. LeakSanitizer looks
# at what each process still holds unreachable when it ends: memory that grows with every call shows
# there. scripts/lsan.supp names only what a library allocates once for the life of the process.
SANITIZER_ENV = ASAN_OPTIONS=halt_on_error=1:detect_leaks=1 \
	LSAN_OPTIONS=suppressions=$(CURDIR)/scripts/lsan.supp:print_suppressions=0 \
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

# The whole core and its tests under AddressSanitizer and UndefinedBehaviorSanitizer (slow).
asan: deps
	@cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLX_SANITIZE=ON -DLX_UNITY=$(UNITY) >/dev/null
	@cmake --build build-asan -j $(JOBS)
	cd build-asan && $(SANITIZER_ENV) ctest --output-on-failure -j $(JOBS) -LE gui --timeout 600

# The tests of the paths, files, walker, readers, MCP server and git status under the same
# sanitizers, in the fuzz build: cheap enough for every CI run. They wait on processes and files
# more than they compute, so they run as one shard per core.
asan-smoke: fuzz-build
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target lx_sanitized_tests
	$(SANITIZER_ENV) scripts/run-shards $(JOBS) $(FUZZ_BUILD)/fuzz/lx_sanitized_tests --gtest_filter=-McpProcess.* --gtest_brief=1

# libFuzzer targets (fuzz/) in a clang build of their own; each runs FUZZ_SECONDS from its seeds.
fuzz-build: deps
	@cmake -S . -B $(FUZZ_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLX_FUZZ=ON \
		-DLX_DEBUG_INFO=$(DEBUG_INFO) -DLX_UNITY=$(UNITY) -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
	@cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all

fuzz: fuzz-build
	FUZZ_BUILD=$(FUZZ_BUILD) FUZZ_SECONDS=$(FUZZ_SECONDS) fuzz/run

fuzz-smoke: fuzz-build
	FUZZ_BUILD=$(FUZZ_BUILD) fuzz/run --smoke

# The benchmarks are built here only: make build and make test leave them out.
bench: build
	@cmake --build $(BUILD) -j $(JOBS) --target benchmarks
	BUILD=$(BUILD) bench/run

# PREFIX and DESTDIR reach cmake through the environment exactly as given: a space, quote, backtick
# or $ in them is part of the path, never make or shell syntax. cmake makes a relative PREFIX
# absolute from the folder make runs in. An empty one is refused: cmake would take it as no prefix
# at all and install into /usr/local.
ifneq ($(filter install uninstall,$(MAKECMDGOALS)),)
ifeq ($(value PREFIX),)
$(error PREFIX is empty: nothing was done (cmake would take it as /usr/local). Leave PREFIX out for ~/.local, or name the folder, as in PREFIX=/usr/local)
endif
endif
install uninstall: export LX_PREFIX = $(if $(filter file override,$(origin PREFIX)),$(PREFIX),$(value PREFIX))
install uninstall: export LX_DESTDIR = $(value DESTDIR)
install uninstall: export LX_BUILD = $(BUILD)

# The application folder $(PREFIX)/lib/lanternix, the desktop entry, the icons and the `lanternix`
# command in $(PREFIX)/bin; DESTDIR is put before every path written.
install: build
	DESTDIR="$$LX_DESTDIR" cmake --install "$$LX_BUILD" --prefix "$$LX_PREFIX"

# Removes exactly what `make install` with the same PREFIX and DESTDIR wrote, from the record that
# install keeps in the prefix: any checkout can, with or without a build.
uninstall:
	cmake -P cmake/uninstall.cmake

# The update package: a gzip tar of the application folder and its minisign signature, signed
# with KEY (a minisign secret key file), in $(BUILD)/package. PACKAGE_URL, when given, is the
# address written into the manifest beside them.
package: build
	@[ -n "$(KEY)" ] || { echo "usage: make package KEY=<minisign secret key> [PACKAGE_URL=<url>]" >&2; exit 2; }
	rm -rf $(BUILD)/package-root
	cmake --install $(BUILD) --prefix "$(abspath $(BUILD))/package-root" >/dev/null
	scripts/make-package $(BUILD)/package-root/lib/lanternix "$(KEY)" $(BUILD)/package $(PACKAGE_URL)
	rm -rf $(BUILD)/package-root

clean:
	rm -rf $(BUILD) build-asan $(FUZZ_BUILD)
