# Entry points for people and CI. The build itself is CMake + Ninja.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)

.PHONY: all deps build test unit-asan fixtures run install clean

all: build

deps:
	bash scripts/install-deps.sh

$(BUILD)/build.ninja:
	cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: deps $(BUILD)/build.ninja
	cmake --build $(BUILD) -j $(JOBS)
	bash scripts/install-mp4box.sh $(BUILD)/mp4box

$(ASAN_BUILD)/build.ninja:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVEX_SANITIZE=ON

# Everything, then the unit tests once more under AddressSanitizer and UBSan.
# The leak check does not follow dynamic thread-local blocks
# (intercept_tls_get_addr=0): GCC 12's checker records them as they are handed
# out and, once glibc has moved a thread's block table (a library with
# thread-local data loaded later, such as glib behind libavcodec), follows a
# stale record and faults at exit instead of reporting.
test: build unit-asan
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

unit-asan: deps $(ASAN_BUILD)/build.ninja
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
