# Entry points for people and CI. The build itself is CMake + Ninja.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CONFIGURE   = cmake -S . -G Ninja

.PHONY: all deps test-deps build test-build test unit-asan fixtures run install clean

all: build

# What building and running the module need (a server's packages).
deps:
	bash scripts/install-deps.sh

# That, and the tools the tests run (GoogleTest, ffmpeg, GStreamer, node and
# npm, Chromium, ...).
test-deps:
	bash scripts/install-deps.sh --test

# The tests are built where GoogleTest is installed (ORVEX_TESTS), so a
# server's build needs none of the test tools.
$(BUILD)/build.ninja:
	$(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)

# The same tree with its tests, whatever it was configured with before.
test-build: test-deps
	grep -qx 'ORVEX_TESTS:BOOL=ON' $(BUILD)/CMakeCache.txt 2>/dev/null || \
	  $(CONFIGURE) -B $(BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEX_TESTS=ON
	cmake --build $(BUILD) -j $(JOBS)
	bash scripts/install-mp4box.sh $(BUILD)/mp4box

$(ASAN_BUILD)/build.ninja:
	$(CONFIGURE) -B $(ASAN_BUILD) -DCMAKE_BUILD_TYPE=Debug -DORVEX_SANITIZE=ON -DORVEX_TESTS=ON

# Everything, then the unit tests once more under AddressSanitizer and UBSan.
# The leak check does not follow dynamic thread-local blocks
# (intercept_tls_get_addr=0): GCC 12's checker records them as they are handed
# out and, once glibc has moved a thread's block table (a library with
# thread-local data loaded later, such as glib behind libavcodec), follows a
# stale record and faults at exit instead of reporting.
test: test-build unit-asan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

unit-asan: test-deps $(ASAN_BUILD)/build.ninja
	cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:intercept_tls_get_addr=0 UBSAN_OPTIONS=print_stacktrace=1 \
	  ctest --output-on-failure -L unit -j $(JOBS)

fixtures:
	bash tests/fixtures/make-fixtures.sh

# A private Apache with the module on http://127.0.0.1:8080/, in the
# foreground, serving sample media; prints example URLs.
run: build
	bash scripts/run-server.sh $(BUILD)

# The module, its mods-available files and the media runtime, Debian-style.
install: build
	bash scripts/install-module.sh $(BUILD)

clean:
	rm -rf $(BUILD) $(ASAN_BUILD)
