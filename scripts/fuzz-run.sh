#!/usr/bin/env bash
# Builds the libFuzzer harnesses (fuzz/) with clang and runs each of them for
# SECONDS seconds, PARALLEL at a time, after replaying every saved reproducer.
# Any finding (crash, sanitizer report, hang over 10 s, more than 2 GB) fails
# the run; the input that found it is kept under build/fuzz/findings/<name>/.
#
#   scripts/fuzz-run.sh [SECONDS] [PARALLEL] [HARNESS...]
#
# New inputs that reach new code go to build/fuzz/corpus/<name>/; the
# checked-in seeds in fuzz/corpus/<name>/ are only read.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-10}
parallel=${2:-2}
shift $(( $# > 2 ? 2 : $# ))
build=build/fuzz

cmake -S fuzz -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$(nproc)"

if [ $# -gt 0 ]; then
  names=("$@")
else
  names=()
  for src in fuzz/fuzz_*.cpp; do names+=("$(basename "$src" .cpp)"); done
fi

# Freed memory goes back to the system and the quarantine of freed blocks is
# kept small, so that the memory limits measure what an input builds rather
# than what the allocator holds on to after a long run.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=0:quarantine_size_mb=64:allocator_release_to_os_interval_ms=500}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
flags=(-rss_limit_mb=2048 -timeout=10 -print_final_stats=1)
logs="$build/logs"
mkdir -p "$logs"
failed=()
checks=0  # reproducer sets replayed and harnesses run

# A harness may add flags of its own (a tighter memory limit, say) in
# fuzz/flags/<name>, one or more per line.
extra_flags() {
  local file="fuzz/flags/$1"
  [ -f "$file" ] && grep -v '^#' "$file" | tr -s ' \n' ' ' || true
}

# Saved reproducers first: each must now pass.
for name in "${names[@]}"; do
  short=${name#fuzz_}
  dir="fuzz/repro/$short"
  [ -d "$dir" ] || continue
  mapfile -t files < <(find "$dir" -type f ! -name '*.md' | sort)
  [ ${#files[@]} -gt 0 ] || continue
  checks=$((checks + 1))
  read -r -a extra <<<"$(extra_flags "$short")"
  if "$build/$name" "${flags[@]}" "${extra[@]}" "${files[@]}" >"$logs/$short.repro.log" 2>&1; then
    echo "fuzz: $short: ${#files[@]} reproducers pass"
  else
    echo "fuzz: $short: a reproducer fails (log: $logs/$short.repro.log)"
    tail -n 30 "$logs/$short.repro.log"
    failed+=("$short (reproducer)")
  fi
done

run_one() {
  local name=$1 short=${1#fuzz_}
  local extra
  read -r -a extra <<<"$(extra_flags "$short")"
  local corpus="$build/corpus/$short" findings="$build/findings/$short/"
  mkdir -p "$corpus" "$findings"
  local seeds=()
  [ -d "fuzz/corpus/$short" ] && seeds=("fuzz/corpus/$short")
  "$build/$name" "${flags[@]}" "${extra[@]}" -max_total_time="$seconds" -artifact_prefix="$findings" \
    "$corpus" "${seeds[@]}" >"$logs/$short.log" 2>&1
}

pids=()
declare -A pidname
for name in "${names[@]}"; do
  checks=$((checks + 1))
  run_one "$name" &
  pids+=($!)
  pidname[$!]=$name
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n || true; done
done
for pid in "${pids[@]}"; do
  name=${pidname[$pid]}
  short=${name#fuzz_}
  if wait "$pid"; then
    execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$logs/$short.log" | grep -o '[0-9]*$' || echo "?")
    echo "fuzz: $short: no finding in ${seconds}s ($execs runs)"
  else
    echo "fuzz: $short: FINDING (log: $logs/$short.log, input under $build/findings/$short/)"
    grep -m1 -E 'ERROR|runtime error|deadly signal|timeout|out-of-memory' "$logs/$short.log" || true
    tail -n 40 "$logs/$short.log"
    failed+=("$short")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in: ${failed[*]}"
  echo "fuzz: $(( checks - ${#failed[@]} )) passed, ${#failed[@]} failed"
  exit 1
fi
echo "fuzz: $checks passed, 0 failed"
