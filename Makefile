# The two entry points: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: run test setup frontend native clean

setup:
	bash scripts/setup.sh

native: setup
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

run: native
	@if [ -x $(BUILD)/velcorpdf ]; then exec $(BUILD)/velcorpdf; else exec $(BUILD)/velcor-bridge; fi

test: native
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD)
