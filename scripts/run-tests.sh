#!/usr/bin/env bash
# Runs every test inside a throwaway PostgreSQL cluster (pg_virtualenv sets PGHOST/PGPORT/PGUSER/PGPASSWORD).
set -euo pipefail
BUILD_DIR=${1:-build}
JOBS=${JOBS:-$(nproc)}
exec pg_virtualenv -t -o "max_connections=400" -- \
    ctest --test-dir "$BUILD_DIR" -j "$JOBS" --output-on-failure --timeout 600
