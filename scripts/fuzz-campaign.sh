#!/usr/bin/env bash
# A longer fuzzing campaign than the test command's: every harness (or those
# named) for MINUTES minutes each, PARALLEL at a time (default: half the cores).
# The corpus grown in build/fuzz/corpus/ is kept between campaigns.
#
#   scripts/fuzz-campaign.sh [MINUTES] [PARALLEL] [HARNESS...]
#
# A finding leaves its input under build/fuzz/findings/<name>/; once the fault
# is mended, copy the input to fuzz/repro/<name>/ so that every test run
# replays it (see fuzz/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-5}
parallel=${2:-$(( $(nproc) / 2 > 0 ? $(nproc) / 2 : 1 ))}
shift $(( $# > 2 ? 2 : $# ))
exec bash scripts/fuzz-run.sh $(( minutes * 60 )) "$parallel" "$@"
