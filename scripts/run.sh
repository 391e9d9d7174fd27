#!/usr/bin/env bash
# Installs dependencies, builds the release tree and runs the main job: the
# offline road of an AWG program (see README.md); its output goes to the
# folder given, default ./output.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DSELKA_TESTS=OFF
cmake --build build/release -j "$(nproc)"
exec build/release/examples/offline_program "$@"
