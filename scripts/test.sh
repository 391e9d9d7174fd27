#!/usr/bin/env bash
# Installs dependencies, builds everything with warnings as errors and the
# address and undefined-behaviour sanitizers, runs every test (the allocation
# failure checks in the release build), runs the
# support, wire and infrastructure tests again under ThreadSanitizer, then
# builds the fuzz harnesses with clang and runs each briefly (10 s, two at a
# time) after replaying every saved reproducer.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSELKA_SANITIZE=ON -DSELKA_WERROR=ON -DSELKA_BENCH=OFF
cmake --build build/test -j "$jobs"
# Benchmarks are built (not run) so that they keep compiling.
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DSELKA_TESTS=OFF -DSELKA_BENCH=ON -DSELKA_EXAMPLES=OFF
cmake --build build/bench -j "$jobs"
# Checks that a reader turns a failed allocation into its documented error need
# an allocator that throws std::bad_alloc; the sanitizers' allocators end the
# process instead, so these run in the release build, without sanitizers.
cmake -S . -B build/bench -DSELKA_TESTS=ON >/dev/null
cmake --build build/bench -j "$jobs" --target test_wire
build/bench/tests/test_wire --gtest_filter='*MemoryLimit*:PickleMemory.*:ManagerConnection.*'
(cd build/test && ctest --output-on-failure -j "$jobs" --timeout 300)
# The support tests (worker pool, child processes), the wire tests (the remote
# connector shared by threads) and the infrastructure tests (links, capture
# threads) once more under ThreadSanitizer.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSELKA_TSAN=ON -DSELKA_WERROR=ON -DSELKA_BENCH=OFF -DSELKA_EXAMPLES=OFF
cmake --build build/tsan -j "$jobs" --target test_support test_wire test_infrastructure test_adc
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../../tests/tsan.supp" \
   ctest --output-on-failure -j "$jobs" --timeout 300 -E '_NOT_BUILT$')
# The digitizer driver's pending reception, shared by threads, and the remote
# client (threads sharing one connection, the service restart thread) and the
# board objects closed while other threads call them, under ThreadSanitizer too.
cmake --build build/tsan -j "$jobs" --target test_drivers
(cd build/tsan && TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 suppressions=$PWD/../../tests/tsan.supp" \
   ./tests/test_drivers --gtest_filter='DigitizerCapture*:DigitizerDriver*:RemoteService*:Rpyc6Wire*:IdelayProgress*:BoardObjects*')
bash scripts/fuzz-run.sh 10 2
