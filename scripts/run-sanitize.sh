#!/usr/bin/env bash
# Runs the tests of a sanitizer build (the server, core and robustness programs) inside a throwaway PostgreSQL
# cluster. Every process, test program or server it starts, writes its reports under BUILD_DIR/sanitizer/; a
# report or a failed test fails the run. Suppressions: scripts/sanitize/, each with its reason.
set -euo pipefail
BUILD_DIR=$(realpath -m "${1:-build-tsan}")
KIND=${2:-thread}
ROOT=$(cd "$(dirname "$0")/.." && pwd)
JOBS=${JOBS:-$(nproc)}
REPORTS="$BUILD_DIR/sanitizer"
rm -rf "$REPORTS"
mkdir -p "$REPORTS"
run=()
case "$KIND" in
    thread)
        export TSAN_OPTIONS="log_path=$REPORTS/tsan exitcode=66 second_deadlock_stack=1 suppressions=$ROOT/scripts/sanitize/tsan.supp"
        # Fixed addresses: ThreadSanitizer's memory layout does not survive every kernel's randomisation.
        run=(setarch "$(uname -m)" -R)
        ;;
    address)
        export ASAN_OPTIONS="log_path=$REPORTS/asan exitcode=66 check_initialization_order=1 strict_init_order=1"
        export LSAN_OPTIONS="suppressions=$ROOT/scripts/sanitize/lsan.supp"
        export UBSAN_OPTIONS="log_path=$REPORTS/ubsan print_stacktrace=1 halt_on_error=1 exitcode=66"
        ;;
    *)
        echo "usage: $0 BUILD_DIR thread|address" >&2
        exit 2
        ;;
esac
status=0
"${run[@]}" pg_virtualenv -t -o "max_connections=400" -- \
    ctest --test-dir "$BUILD_DIR" -j "$JOBS" --output-on-failure || status=$?
if compgen -G "$REPORTS/*" >/dev/null; then
    echo "== sanitizer reports ($KIND) in $REPORTS:" >&2
    for f in "$REPORTS"/*; do
        echo "--- $f" >&2
        head -n 60 "$f" >&2
    done
    exit 1
fi
if [ "$status" -ne 0 ]; then
    echo "== $KIND: tests failed (status $status)" >&2
    exit "$status"
fi
echo "== $KIND: no sanitizer report"
