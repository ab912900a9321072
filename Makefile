# Developer entry points. `make run` and `make test` do all set-up on a fresh Debian 12 machine.
BUILD      ?= build
ASAN_BUILD ?= build-asan
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: run test deps deps-test build build-asan unit-test asan-test fuzz-test e2e-test bench tidy format clean

deps:
	scripts/install-deps.sh build gui

deps-test:
	scripts/install-deps.sh build test gui

build:
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)

build-asan:
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DVESK_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_ARGS)
	cmake --build $(ASAN_BUILD) -j $(JOBS)

run: deps build
	scripts/run.sh $(BUILD)

unit-test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300

asan-test: build-asan
	cd $(ASAN_BUILD) && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
	  LSAN_OPTIONS=suppressions=$(CURDIR)/tests/lsan.supp:print_suppressions=0 \
	  ctest --output-on-failure -j $(JOBS) --timeout 600

fuzz-test:
	@if [ -x tests/fuzz/run.sh ]; then tests/fuzz/run.sh; else echo "no fuzz targets"; fi

e2e-test: build
	@if [ -x tests/e2e/run.sh ]; then tests/e2e/run.sh $(BUILD); else echo "no browser tests"; fi

test: deps-test
	$(MAKE) unit-test
	$(MAKE) asan-test
	$(MAKE) fuzz-test
	$(MAKE) e2e-test

bench:
	scripts/install-deps.sh build bench
	cmake -S . -B $(BUILD) -G Ninja -DVESK_BUILD_BENCH=ON $(CMAKE_ARGS)
	cmake --build $(BUILD) -j $(JOBS)
	@for b in bench/*/run.sh; do echo "== $$b"; $$b $(BUILD) || exit 1; done

# Developer checks, not run by CI. clang-tidy cannot read GCC's precompiled headers, so it
# gets a configuration of its own without them (configured only, not built).
TIDY_BUILD ?= build-tidy
tidy:
	scripts/install-deps.sh build gui
	cmake -S . -B $(TIDY_BUILD) -G Ninja -DCMAKE_DISABLE_PRECOMPILE_HEADERS=ON -DVESK_SHARED_PCH=OFF $(CMAKE_ARGS)
	run-clang-tidy -p $(TIDY_BUILD) -quiet -j $(JOBS) '$(CURDIR)/src/'

format:
	git ls-files '*.cpp' '*.hpp' | xargs clang-format -i

clean:
	rm -rf $(BUILD) $(ASAN_BUILD) $(TIDY_BUILD)
