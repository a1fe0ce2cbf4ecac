#!/usr/bin/env bash
# Runs every benchmark built in the given build folder.
set -euo pipefail
build=${1:-build/dev}
export QT_QPA_PLATFORM=offscreen
for b in "$build"/bench/bench_*; do
    [ -x "$b" ] || continue
    echo "== $(basename "$b")"
    if [ "$(basename "$b")" = bench_startup ]; then
        # It picks its own platform: a private Xvfb server where Xvfb is installed.
        env -u QT_QPA_PLATFORM "$b"
    else
        "$b"
    fi
done
