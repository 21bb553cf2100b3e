# The two entry points: `make run` and `make test`. Both install what is missing first.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: run test setup frontend native clean

setup:
	bash scripts/setup.sh

# npm ci only when the lock file changed since the last install.
frontend/node_modules/.installed: frontend/package-lock.json
	cd frontend && npm ci --no-audit --no-fund
	touch $@

frontend: setup frontend/node_modules/.installed
	cd frontend && npm run build

native: frontend
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j $(JOBS)

run: native
	@if [ -x $(BUILD)/velcorpdf ]; then exec $(BUILD)/velcorpdf; else exec $(BUILD)/velcor-bridge; fi

test: native
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS)

clean:
	rm -rf $(BUILD) dist
