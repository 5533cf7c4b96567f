#!/usr/bin/env bash
# Makes sure a local PostgreSQL cluster for the server exists and runs (Debian postgresql-common tools).
# Idempotent: creates the cluster when missing, starts it when stopped, and otherwise leaves it alone.
# Prints shell assignments on stdout (eval "$(scripts/pg-local.sh)"); progress goes to stderr.
# Settings: PG_LOCAL_VERSION (default: newest installed), PG_LOCAL_CLUSTER (vexa), PG_LOCAL_PORT (5439).
set -euo pipefail

CLUSTER=${PG_LOCAL_CLUSTER:-vexa}
PORT=${PG_LOCAL_PORT:-5439}
VERSION=${PG_LOCAL_VERSION:-$(ls /usr/lib/postgresql 2>/dev/null | sort -V | tail -n 1)}

say() { echo "[pg-local] $*" >&2; }

if [[ -z "$VERSION" ]] || ! command -v pg_lsclusters >/dev/null; then
    say "PostgreSQL server packages are missing (apt-get install postgresql)"
    exit 1
fi

as_root() {
    if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi
}

# pg_lsclusters columns: Ver Cluster Port Status Owner Data-directory Log-file
status=$(pg_lsclusters --no-header 2>/dev/null | awk -v v="$VERSION" -v c="$CLUSTER" '$1 == v && $2 == c { print $4 }')
if [[ -z "$status" ]]; then
    say "creating cluster $VERSION/$CLUSTER on port $PORT"
    as_root pg_createcluster "$VERSION" "$CLUSTER" --port "$PORT" --start >&2
elif [[ "$status" != online* ]]; then
    say "starting cluster $VERSION/$CLUSTER"
    as_root pg_ctlcluster "$VERSION" "$CLUSTER" start >&2
else
    say "cluster $VERSION/$CLUSTER already running"
fi

PORT=$(pg_lsclusters --no-header | awk -v v="$VERSION" -v c="$CLUSTER" '$1 == v && $2 == c { print $3 }')
SOCKET_DIR=$(pg_conftool -s "$VERSION" "$CLUSTER" show unix_socket_directories 2>/dev/null | cut -d, -f1 || true)
SOCKET_DIR=${SOCKET_DIR:-/var/run/postgresql}

# Wait until it accepts connections (a fresh start can take a moment).
for _ in $(seq 1 50); do
    if pg_isready -q -h "$SOCKET_DIR" -p "$PORT"; then break; fi
    sleep 0.2
done
pg_isready -q -h "$SOCKET_DIR" -p "$PORT" || { say "cluster does not accept connections"; exit 1; }

cat <<INFO
VEXA_PG_VERSION=$VERSION
VEXA_PG_CLUSTER=$CLUSTER
VEXA_DB_HOST=127.0.0.1
VEXA_DB_PORT=$PORT
VEXA_PG_SOCKET_DIR=$SOCKET_DIR
VEXA_PG_SUPERUSER=postgres
INFO
say "superuser shell: runuser -u postgres -- psql -h $SOCKET_DIR -p $PORT"
