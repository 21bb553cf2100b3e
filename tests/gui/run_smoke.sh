#!/usr/bin/env bash
# Runs the window smoke harness on a virtual screen inside a private session bus,
# so nothing it starts outlives it. Usage: run_smoke.sh HARNESS BUILD_DIR
set -euo pipefail
# Mesa's software rasteriser under Xvfb has crashed WebKit's GPU painting
# thread; paint on the CPU as a machine without a GPU would.
export WEBKIT_SKIA_ENABLE_CPU_RENDERING=1
harness=$1
build=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# A stand-in for the system's default web handler: it records each URL it gets.
mkdir -p "$scratch/data/applications" "$scratch/config/gtk-3.0" "$scratch/cache"
# GTK's animations off: the page's endless animations stand still and the
# window costs the rest of the suite nothing.
printf '[Settings]\ngtk-enable-animations=0\n' > "$scratch/config/gtk-3.0/settings.ini"
cat > "$scratch/opener.sh" <<OPENER
#!/bin/sh
echo "\$1" >> "$scratch/opened.txt"
OPENER
chmod +x "$scratch/opener.sh"
cat > "$scratch/data/applications/velcor-smoke-opener.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Smoke opener
Exec=$scratch/opener.sh %u
MimeType=x-scheme-handler/http;x-scheme-handler/https;
DESKTOP
cat > "$scratch/config/mimeapps.list" <<MIME
[Default Applications]
x-scheme-handler/http=velcor-smoke-opener.desktop
x-scheme-handler/https=velcor-smoke-opener.desktop
MIME

export XDG_DATA_HOME="$scratch/data" XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache"
export NO_AT_BRIDGE=1
dbus-run-session -- xvfb-run -a -s "-screen 0 1600x1200x24" "$harness" "$build" "$scratch"
