#!/usr/bin/env bash
# Runs the fuzz targets for a bounded time over a working corpus seeded from the checked-in inputs.
# A crash, hang (10 s per input) or leak stops the run with a non-zero status; its input is left in
# BUILD_DIR/fuzz-artifacts/ to be added to tests/fuzz-corpus/ as a regression case.
set -euo pipefail
BUILD_DIR=$(realpath -m "${1:-build-fuzz}")
SECONDS_PER_TARGET=${2:-60}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
for target in line_session; do
    bin="$BUILD_DIR/bench/fuzz_$target"
    work="$BUILD_DIR/fuzz-corpus/$target"
    artifacts="$BUILD_DIR/fuzz-artifacts/"
    mkdir -p "$work" "$artifacts"
    echo "== fuzz_$target for ${SECONDS_PER_TARGET}s"
    status=0
    # -entropic=0: with every command family linked in, libFuzzer's entropic scheduling spends most of the run
    # on its own feature bookkeeping (a tenth of the executions per second).
    (cd "$BUILD_DIR" && "$bin" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 \
        -max_len=8192 -entropic=0 -print_final_stats=1 -artifact_prefix="$artifacts" \
        -dict="$ROOT/tests/fuzz-corpus/$target.dict" \
        "$work" "$ROOT/tests/fuzz-corpus/$target") >"$BUILD_DIR/fuzz_$target.log" 2>&1 || status=$?
    # The server log lines of the inputs are noise here; libFuzzer's own lines and any report are kept.
    grep -v -E '^\[20|EXCEÇÃO' "$BUILD_DIR/fuzz_$target.log" | tail -n 60
    if [ "$status" -ne 0 ]; then
        echo "fuzz_$target found a failure (status $status); input in $artifacts" >&2
        exit "$status"
    fi
done
