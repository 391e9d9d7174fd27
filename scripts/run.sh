#!/usr/bin/env bash
# Installs dependencies, builds the release tree and runs the main job.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSELKA_TESTS=OFF
cmake --build build/release -j "$(nproc)"
exec build/release/examples/show_host "$@"
