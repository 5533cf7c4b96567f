#!/usr/bin/env bash
# `make run`: a local PostgreSQL cluster, the demo tenant, and the server in the foreground from run/.
set -euo pipefail
BUILD_DIR=${1:-build}
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
RUN_DIR=$ROOT/run
TENANT=${VEXA_DEMO_TENANT:-vexa_demo}
PORT=${TARLIX_PORT:-9090}
mkdir -p "$RUN_DIR"
chmod 700 "$RUN_DIR"

# A failed cluster start stops here (inside eval's argument a failure would go unnoticed).
PG_ENV=$(bash "$ROOT/scripts/pg-local.sh")
eval "$PG_ENV"

# The role password is a deployment setting: made once for this machine and kept in run/vexaserver.ini. The file
# appears whole or not at all, and one without the password (left by an older start that failed) is made again.
INI=$RUN_DIR/vexaserver.ini
if ! grep -q '^DefaultRolePassword=.' "$INI" 2>/dev/null; then
    ROLE_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
    umask 077
    cat > "$INI.tmp" <<INI
[Server]
Port=$PORT

[Database]
Host=$VEXA_DB_HOST
Port=$VEXA_DB_PORT
DefaultRolePassword=$ROLE_PASSWORD
INI
    mv "$INI.tmp" "$INI"
fi
ROLE_PASSWORD=$(sed -n 's/^DefaultRolePassword=//p' "$INI")
# The role that ends a raw statement's backend which would not stop at its deadline: one no tenant role can signal
# (a tenant's code may end every backend of its own role). Made once, with its password kept in the same file.
if ! grep -q '^TerminatorPassword=.' "$INI"; then
    TERMINATOR_PASSWORD=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
    sed -i "/^\[Database\]/a TerminatorRole=vexa_terminator\nTerminatorPassword=$TERMINATOR_PASSWORD" "$INI"
fi
TERMINATOR_PASSWORD=$(sed -n 's/^TerminatorPassword=//p' "$INI")
runuser -u postgres -- env PGHOST="$VEXA_PG_SOCKET_DIR" PGPORT="$VEXA_DB_PORT" TERMINATOR_PASSWORD="$TERMINATOR_PASSWORD" \
    psql -X -q -v ON_ERROR_STOP=1 -d postgres <<'SQL'
\getenv terminator_password TERMINATOR_PASSWORD
SELECT NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'vexa_terminator') AS create_role \gset
\if :create_role
CREATE ROLE vexa_terminator LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD :'terminator_password';
\else
ALTER ROLE vexa_terminator LOGIN PASSWORD :'terminator_password';
\endif
GRANT pg_signal_backend TO vexa_terminator;
SQL
LISTEN_PORT=$(sed -n '/^\[Server\]/,/^\[/ s/^Port=//p' "$INI" | head -n1)
LISTEN_PORT=${TARLIX_PORT:-${LISTEN_PORT:-9090}}

# Demo tenant (harmless when it exists). The superuser connects over the local socket as postgres; the demo files
# are put below, by this script, since postgres cannot write run/.
ADMIN_FILE=$RUN_DIR/admin-password
OUT=$(runuser -u postgres -- env PGHOST="$VEXA_PG_SOCKET_DIR" PGPORT="$VEXA_DB_PORT" \
      VEXA_ROLE_PASSWORD="$ROLE_PASSWORD" VEXA_ADMIN_PASSWORD="${VEXA_ADMIN_PASSWORD:-}" VEXA_DEMO_FILES=0 \
      VEXA_MIGRATE="$ROOT/$BUILD_DIR/vexa-migrate" bash "$ROOT/scripts/tenant-create" "$TENANT" --demo 2>&1) || {
    echo "$OUT" >&2
    exit 1
}
echo "$OUT"
# The plate cache shared by every tenant (harmless when it exists).
runuser -u postgres -- env PGHOST="$VEXA_PG_SOCKET_DIR" PGPORT="$VEXA_DB_PORT" VEXA_ROLE_PASSWORD="$ROLE_PASSWORD" \
    bash "$ROOT/scripts/veiculo-cache-create" tarlixdsk
NEW_PASSWORD=$(sed -n 's/^  password: //p' <<<"$OUT" | tail -n1)
if [[ -n $NEW_PASSWORD ]]; then
    (umask 077 && printf '%s\n' "$NEW_PASSWORD" > "$ADMIN_FILE")
fi

cp "$ROOT/$BUILD_DIR/vexaserver" "$RUN_DIR/vexaserver"
# The demo orders' photo and signature files in the demo tenant's own folder of the server's storage (each tenant
# stores under its database name); files already there stay. Files a demo run stored before storage was kept per
# tenant (company folders and the demo's own at the top) move into that folder once.
STORAGE_DIR=${TARLIX_STORAGE_PATH:-$RUN_DIR/storage}
mkdir -p "$STORAGE_DIR/$TENANT"
for OLD in "$STORAGE_DIR"/[0-9][0-9][0-9] "$STORAGE_DIR/demo"; do
    [[ -d $OLD && ! -e $STORAGE_DIR/$TENANT/$(basename "$OLD") ]] || continue
    [[ $(basename "$OLD") != demo || ( $TENANT != demo && -d $OLD/os ) ]] || continue
    mv "$OLD" "$STORAGE_DIR/$TENANT/"
done
cp -rn "$ROOT/db/demo/storage/." "$STORAGE_DIR/$TENANT/"
cat <<INFO

Demo tenant "$TENANT" ready on PostgreSQL $VEXA_DB_HOST:$VEXA_DB_PORT (role $TENANT).
Connect with one JSON request per line, for example:
  nc 127.0.0.1 $LISTEN_PORT
  {"command":"ping"}
  {"command":"auth.login","data":{"dbuser":"$TENANT","dbname":"$TENANT","login":"admin","senha":"<admin password>","empresa_cod":1}}
The demo admin's password is in $ADMIN_FILE (printed above when it was made).
The role password is in $INI ([Database] DefaultRolePassword).

INFO
cd "$RUN_DIR"
exec ./vexaserver
