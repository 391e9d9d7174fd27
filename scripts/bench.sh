#!/usr/bin/env bash
# Builds and runs every benchmark (release build, no sanitizers).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSELKA_TESTS=OFF -DSELKA_BENCH=ON -DSELKA_EXAMPLES=OFF
cmake --build build/bench -j "$(nproc)"
for b in build/bench/bench/bench_*; do [ -x "$b" ] && "$b" "$@"; done
