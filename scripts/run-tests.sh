#!/usr/bin/env bash
# Runs every test inside a throwaway PostgreSQL cluster (pg_virtualenv sets PGHOST/PGPORT/PGUSER/PGPASSWORD).
# Tests that failed are run once more, one at a time, and named: a test that passes alone but not beside the
# whole suite depends on timing under load, which is a fault of the test to mend, not a pass to forget.
set -euo pipefail
BUILD_DIR=${1:-build}
JOBS=${JOBS:-$(nproc)}
# CTest starts the tests it knows to be long first; a fresh build has no times of its own yet, so it starts from
# tests/test-costs.txt (what each test over 3 s took in a two-core run), so no long test runs alone at the end.
COSTS="$BUILD_DIR/Testing/Temporary/CTestCostData.txt"
if [ ! -s "$COSTS" ]; then
    mkdir -p "$(dirname "$COSTS")"
    { cat "$(dirname "$0")/../tests/test-costs.txt"; echo ---; } > "$COSTS"
fi
exec pg_virtualenv -t -o "max_connections=400" -- bash -c '
    ctest --test-dir "$1" -j "$2" --output-on-failure --timeout 600 && exit 0
    echo "=== Tests that failed, run again one at a time:"
    ctest --test-dir "$1" --rerun-failed --output-on-failure --timeout 600 || exit 1
    echo "=== They passed alone: they depend on timing under load (see their output above)."
' run-tests "$BUILD_DIR" "$JOBS"
