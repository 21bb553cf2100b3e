#!/usr/bin/env bash
# Runs one window test file (or a benchmark script): a private session bus around
# node's test runner; the harness starts its own virtual screen and driver per app.
# Usage: tests/window/run.sh tests/window/NAME.test.mjs [BUILD_DIR]
set -euo pipefail
test_file=$(realpath "$1")
export VELCOR_BUILD_DIR=$(realpath "${2:-$(dirname "$0")/../../build}")
export NO_AT_BRIDGE=1
# Mesa's software rasteriser under Xvfb has crashed WebKit's GPU painting
# thread; paint on the CPU as a machine without a GPU would.
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
unset DBUS_SESSION_BUS_ADDRESS WEBKIT_INSPECTOR_SERVER
if [[ $test_file == *.test.mjs ]]; then
  exec dbus-run-session -- node --test --test-reporter=spec "$test_file"
fi
exec dbus-run-session -- node "$test_file"
