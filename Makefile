# Thin wrapper over the CMake build: `make demo` and `make test` as the README describes.
BUILD ?= build
JOBS ?= $(shell nproc 2>/dev/null || echo 2)
CMAKE_FLAGS ?=

.PHONY: all build tarvo demo pictures test sanitize bench fuzz install clean

all: build

build:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DTARVO_TESTS=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Builds only the release binary: no tests, so GoogleTest is not needed.
tarvo:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DTARVO_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target tarvo

# Builds the release binary and runs the bundled Robertson example in its folder.
demo: tarvo
	cd examples/robertson && ../../$(BUILD)/tarvo problem.txt
	@echo "The concentrations were written to examples/robertson/results.txt:"
	@cat examples/robertson/results.txt

# Builds the release binary and draws the README's pictures: Robertson's reaction over its whole
# span on log axes, and the fit example with its residuals.
pictures: tarvo
	cd examples/robertson && ../../$(BUILD)/tarvo --plot=robertson.svg --plot-scale=loglog problem_long.txt >/dev/null
	cd examples/fit_reversible && ../../$(BUILD)/tarvo --plot=fit.svg problem.txt >/dev/null
	@echo "Wrote examples/robertson/robertson.svg and examples/fit_reversible/fit.svg"
	cd examples/tropospheric && ../../$(BUILD)/tarvo --plot=ozone.svg --plot-species=O3,NO2,NO,HCHO,ALD,HO2,OH --plot-scale=logy problem.txt >/dev/null
	@echo "Wrote examples/tropospheric/ozone.svg"

# Builds everything and runs every test.
test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The same tests under AddressSanitizer and UndefinedBehaviorSanitizer.
sanitize:
	$(MAKE) test BUILD=build-san CMAKE_FLAGS="-DTARVO_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug $(CMAKE_FLAGS)"

bench:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DTARVO_TESTS=ON -DTARVO_BENCH=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

# Builds the libFuzzer targets with clang and runs each for FUZZ_SECONDS (default 30).
FUZZ_SECONDS ?= 30
fuzz:
	cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Release -DTARVO_TESTS=OFF -DTARVO_FUZZ=ON
	cmake --build build-fuzz -j $(JOBS)
	bash fuzz/run.sh build-fuzz $(FUZZ_SECONDS)

# Builds the release binary, the integrator package and the manual page (no tests, so GoogleTest
# is not needed) and installs them under PREFIX: bin/tarvo, share/man/man1/tarvo.1,
# share/doc/tarvo/README.md, the bash completion, and lib/ with include/zarn/ and lib/cmake/Zarn
# for find_package(Zarn).
PREFIX ?= /usr/local
install:
	cmake -S . -B $(BUILD) -DCMAKE_BUILD_TYPE=Release -DTARVO_TESTS=OFF $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS) --target tarvo tarvo_manual zarnsparse
	cmake --install $(BUILD) --prefix $(PREFIX)

clean:
	rm -rf build build-san build-fuzz
