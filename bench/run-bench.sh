#!/usr/bin/env bash
# Benchmark scenarios, each beside a reference measured in the same run. Runs inside pg_virtualenv (PGHOST,
# PGPORT, PGUSER, PGPASSWORD of a throwaway cluster's superuser): provisions a demo tenant, starts the server
# from a temporary folder, runs the scenarios and prints the figures. Loopback only; every load is bounded.
#
#   bench/run-bench.sh BUILD_DIR        (make bench does the build and the cluster)
# Settings: BENCH_SECONDS (10) per measured run, BENCH_WARMUP (2), BENCH_ROUNDS (3) of the in-process pair,
# BENCH_CONNECTIONS (100) of the TCP scenarios (a fifth of them run the slow statements of the stall).
set -euo pipefail

BUILD_DIR=$(realpath "${1:-build-release}")
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SECONDS_RUN=${BENCH_SECONDS:-10}
WARMUP=${BENCH_WARMUP:-2}
ROUNDS=${BENCH_ROUNDS:-3}
CONNECTIONS=${BENCH_CONNECTIONS:-100}
RATE=25
TENANT=benchdemo
WORK=$(mktemp -d /tmp/vexa-bench-XXXXXX)
SERVER_PID=""

cleanup() {
    if [[ -n $SERVER_PID ]] && kill -0 "$SERVER_PID" 2>/dev/null; then
        kill -TERM "$SERVER_PID"
        wait "$SERVER_PID" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

say() { echo "[bench] $*" >&2; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2" | head -n 1; }

# --- tenant -----------------------------------------------------------------------------------------------
export VEXA_ROLE_PASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
export VEXA_ADMIN_PASSWORD=$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')
say "provisioning tenant $TENANT"
VEXA_MIGRATE="$BUILD_DIR/vexa-migrate" "$ROOT/scripts/tenant-create" "$TENANT" --demo >/dev/null
ADMIN_COD=$(psql -X -At -d "$TENANT" -c "SELECT cod FROM usuario.\"user\" WHERE lower(login) = 'admin'")

LOGIN=$(printf '{"command":"auth.login","data":{"login":"admin","senha":"%s","empresa_cod":1,"dbuser":"%s","dbname":"%s"}}' \
    "$VEXA_ADMIN_PASSWORD" "$TENANT" "$TENANT")
READ='{"command":"usuario.buscar","token":"{token}","data":{"cod":'"$ADMIN_COD"'}}'
PING='{"command":"ping"}'

# The same statement the server runs for usuario.buscar, for pgbench (prepared, as the tenant role).
cat >"$WORK/buscar.sql" <<SQL
SELECT cod, login, nome, email, status, data, troca_senha, md_padrao, cod_resp,
       md_compras, md_estoque, md_financeiro, md_vendas, md_config,
       acesso_compras, acesso_estoque, acesso_financeiro, acesso_vendas, acesso_config
  FROM usuario."user"
 WHERE cod = $ADMIN_COD;
SQL

# pgbench as the tenant role; prints "rps p50 p90 p99 max" (ms) from its per-transaction log. With a rate, the
# log's latency counts from the scheduled start, so it includes pgbench's own schedule lag (the column after
# the timestamps); pgbench_figures TAG 1 takes that lag out, leaving the database round trip.
pgbench_run() {
    local clients=$1 rate=$2 tag=$3
    local args=(-n -M prepared -c "$clients" -j "$(( clients < 4 ? clients : 4 ))" -f "$WORK/buscar.sql"
                -h "$PGHOST" -p "$PGPORT" -U "$TENANT")
    [[ $rate != max ]] && args+=(--rate "$rate")
    # A warm-up run first, as our own runs have one.
    PGPASSWORD=$VEXA_ROLE_PASSWORD pgbench "${args[@]}" -T "$WARMUP" "$TENANT" >/dev/null 2>&1 || true
    rm -f "$WORK/$tag".*
    # In the background, so its own CPU time can be read over a window that leaves out its connection set-up
    # (the first second) and its wind-down (the last), as the server's is read between its logins and its end.
    PGPASSWORD=$VEXA_ROLE_PASSWORD pgbench "${args[@]}" -T "$SECONDS_RUN" -l --log-prefix="$WORK/$tag" \
        "$TENANT" >"$WORK/$tag.out" 2>&1 &
    local pid=$! cpu0 cpu1 t0 t1
    sleep 1
    cpu0=$(proc_cpu_ticks "$pid") t0=$(date +%s.%N)
    sleep "$(awk -v s="$SECONDS_RUN" 'BEGIN { print (s > 3 ? s - 2 : s / 2) }')"
    cpu1=$(proc_cpu_ticks "$pid") t1=$(date +%s.%N)
    wait "$pid" || true
    sed -n 's/^tps = \([0-9.]*\).*/\1/p' "$WORK/$tag.out" | head -n 1 >"$WORK/$tag.tps"
    # Client CPU per transaction: CPU time over the window / transactions that ended in it (log columns 5 and 6).
    cat "$WORK/$tag".[0-9]* | awk -v t0="$t0" -v t1="$t1" -v c0="$cpu0" -v c1="$cpu1" -v hz="$(getconf CLK_TCK)" '
        { t = $5 + $6 / 1e6; if (t >= t0 && t < t1) n++ }
        END { if (n == 0 || c0 == "" || c1 == "") print "n/a"; else printf "%.1f\n", (c1 - c0) / hz * 1e6 / n }' \
        >"$WORK/$tag.cpu"
    pgbench_figures "$tag" 0
}

# utime + stime of a process, all its threads, in clock ticks.
proc_cpu_ticks() { sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | awk '{ print $12 + $13 }'; }

# Figures of a pgbench log already written: "rps p50 p90 p99 max"; the second argument 1 subtracts the lag.
pgbench_figures() {
    local tag=$1 nolag=$2
    # Log columns: client, transaction, latency (us), script, epoch s, epoch us[, schedule lag (us) with a rate].
    cat "$WORK/$tag".[0-9]* | awk -v nolag="$nolag" '{ v = $3; if (nolag == 1 && NF >= 7) v -= $7; print v }' |
        sort -n | awk -v tps="$(cat "$WORK/$tag.tps")" '
        { v[NR] = $1 }
        END {
            if (NR == 0) { print tps, 0, 0, 0, 0; exit }
            printf "%s %.3f %.3f %.3f %.3f\n", tps, v[int(NR*0.50)+1]/1000, v[int(NR*0.90)+1]/1000,
                   v[(int(NR*0.99)+1 > NR ? NR : int(NR*0.99)+1)]/1000, v[NR]/1000
        }'
}

# --- server -----------------------------------------------------------------------------------------------
PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])' 2>/dev/null ||
       echo 19090)
mkdir -p "$WORK/server"
cp "$BUILD_DIR/vexaserver" "$WORK/server/"
cat >"$WORK/server/vexaserver.ini" <<INI
[Server]
Port=$PORT
MaxConnectionsPerAddress=1000
MaxConnectionsPerSession=1000
MaxConnectionsPerUser=1000
[Database]
Host=127.0.0.1
Port=$PGPORT
DefaultRolePassword=$VEXA_ROLE_PASSWORD
INI
say "starting the server on port $PORT"
(cd "$WORK/server" && exec ./vexaserver >"$WORK/server/output.txt" 2>&1) &
SERVER_PID=$!
for _ in $(seq 1 100); do
    (exec 3<>/dev/tcp/127.0.0.1/"$PORT") 2>/dev/null && break
    sleep 0.1
done
LOAD=("$BUILD_DIR/vexa-load" --port "$PORT" --server-pid "$SERVER_PID")
# Waits until the server holds no client connection, so one scenario's closing connections do not count
# against the next one's place under the connection cap.
wait_server_idle() {
    for _ in $(seq 1 300); do
        [[ $(ss -Htn state established "( sport = :$PORT )" 2>/dev/null | wc -l) -eq 0 ]] && return
        sleep 0.1
    done
}

# --- scenarios --------------------------------------------------------------------------------------------
say "5: idle memory with $CONNECTIONS logged-in sessions"
S5=$("${LOAD[@]}" --connections "$CONNECTIONS" --login "$LOGIN" --hold 3 --label idle) || true
echo "$S5"

say "4: ping over TCP, $CONNECTIONS connections x $RATE lines/s"
S4=$("${LOAD[@]}" --connections "$CONNECTIONS" --rate "$RATE" --duration "$SECONDS_RUN" --warmup "$WARMUP" \
        --request "$PING" --label ping) || true
echo "$S4"

say "1: usuario.buscar over TCP, $CONNECTIONS connections x $RATE requests/s"
S1=$("${LOAD[@]}" --connections "$CONNECTIONS" --rate "$RATE" --duration "$SECONDS_RUN" --warmup "$WARMUP" \
        --login "$LOGIN" --request "$READ" --label buscar-tcp) || true
echo "$S1"
say "1 reference: pgbench, $CONNECTIONS clients, --rate $((CONNECTIONS * RATE))"
R1_LAG=$(pgbench_run "$CONNECTIONS" "$((CONNECTIONS * RATE))" pgb1)
R1=$(pgbench_figures pgb1 1)
echo "pgbench-rate (with its schedule lag): $R1_LAG"
echo "pgbench-rate (without its schedule lag): $R1"
R1_CPU=$(cat "$WORK/pgb1.cpu")
echo "pgbench-rate client CPU per transaction: $R1_CPU us"

# Stall: a fifth of the connections (20 of 100) each running a 2-second statement (the older "query" form on a
# session of the older "auth" form) while the others read, then while they ping; the quiet read first, as reference.
STALL_SLOW=$((CONNECTIONS / 5))
STALL_LOAD=$((CONNECTIONS - STALL_SLOW))  # the slow and the loaded connections together stay within the cap
LEGACY_LOGIN=$(printf '{"command":"auth","data":{"client_id":"stall","username":"%s","password":"%s","database":"%s","servidor_db":"127.0.0.1","porta_db":%s}}' \
    "$TENANT" "$VEXA_ROLE_PASSWORD" "$TENANT" "$PGPORT")
SLOW='{"command":"query","token":"{token}","data":{"sql":"SELECT pg_sleep(2)"}}'
stall_run() {  # request label: the load's result line, measured while the slow connections run
    local request=$1 label=$2 login=${3:-}
    local slow_out="$WORK/stall-slow.txt"
    wait_server_idle
    "${LOAD[@]}" --connections "$STALL_SLOW" --rate 0.5 --duration "$((SECONDS_RUN + WARMUP + 8))" --warmup 0 \
        --login "$LEGACY_LOGIN" --request "$SLOW" --label stall-slow >"$slow_out" 2>&1 &
    local slow_pid=$!
    sleep 3  # the slow statements are running
    local args=(--connections "$STALL_LOAD" --rate "$RATE" --duration "$SECONDS_RUN" --warmup "$WARMUP"
                --request "$request" --label "$label")
    [[ -n $login ]] && args+=(--login "$login")
    "${LOAD[@]}" "${args[@]}" || true
    wait "$slow_pid" 2>/dev/null || true
}
wait_server_idle
say "6: stall reference: usuario.buscar over TCP, $STALL_LOAD connections x $RATE requests/s, no slow connections"
S6Q=$("${LOAD[@]}" --connections "$STALL_LOAD" --rate "$RATE" --duration "$SECONDS_RUN" --warmup "$WARMUP" \
        --login "$LOGIN" --request "$READ" --label stall-quiet) || true
echo "$S6Q"
say "6: stall: the same while $STALL_SLOW connections each run a 2-second statement"
S6=$(stall_run "$READ" stall-buscar "$LOGIN")
echo "$S6"
say "6: stall: ping, $STALL_LOAD connections x $RATE lines/s, under the same stall"
S6P=$(stall_run "$PING" stall-ping)
echo "$S6P"

# Logins: each on a connection of its own from an address of its own (127.0.x.y), as stations elsewhere would.
login_line() {  # login password
    printf '{"command":"auth.login","data":{"login":"%s","senha":"%s","empresa_cod":1,"dbuser":"%s","dbname":"%s"}}' \
        "$1" "$2" "$TENANT" "$TENANT"
}
LOGINS=("$BUILD_DIR/vexa-logins" --port "$PORT")
CORES=$(nproc)
wait_server_idle
say "8: auth.login over TCP, $((CORES * 2)) clients on $CORES cores, each from its own address"
S8=$("${LOGINS[@]}" --mode rate --clients "$((CORES * 2))" --duration "$SECONDS_RUN" --line "$LOGIN" \
        --label login-tcp) || true
echo "$S8"
say "9: twelve logins of one user at once, from twelve addresses and from one"
S9A=$("${LOGINS[@]}" --mode burst --clients 12 --line "$LOGIN" --label burst-12-addresses) || true
echo "$S9A"
S9B=$("${LOGINS[@]}" --mode burst --clients 12 --same-address --line "$LOGIN" --label burst-1-address) || true
echo "$S9B"
say "10: wrong passwords, median of 9 each: a login nobody has against known ones in each stored form"
S10=$("${LOGINS[@]}" --mode timing --samples 9 --label timing \
        --case "unknown=$(login_line ninguem-bench errada-bench)" \
        --case "argon2id=$(login_line admin errada-bench)" \
        --case "md5=$(login_line legado_md5 errada-bench)" \
        --case "plain=$(login_line legado_texto errada-bench)") || true
echo "$S10"

kill -TERM "$SERVER_PID"
wait "$SERVER_PID" 2>/dev/null || true
SERVER_PID=""

# Wake-up latencies of this machine swing from run to run, so ours and pgbench take turns and the medians count.
export VEXA_BENCH_LOG_DIR="$WORK/inproc-logs"  # the connection log grows by two lines a request
say "2: usuario.buscar in-process, 2 threads, beside pgbench with 2 clients as fast as it can; $ROUNDS rounds"
S2_ALL=() R2_ALL=()
for round in $(seq 1 "$ROUNDS"); do
    s=$("$BUILD_DIR/vexa-inproc" --threads 2 --duration "$SECONDS_RUN" --warmup "$WARMUP" --login "$LOGIN" \
        --request "$READ" --label "buscar-inproc-$round") || true
    r=$(pgbench_run 2 max pgb2)
    echo "$s"
    echo "pgbench-max-$round: $r"
    S2_ALL+=("$s")
    R2_ALL+=("$(cut -d' ' -f1 <<<"$r")")
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
S2_RPS=$(median $(for s in "${S2_ALL[@]}"; do field rps "$s"; done))
# The round whose rate is the median gives the latency figures.
for s in "${S2_ALL[@]}"; do [[ $(field rps "$s") == "$S2_RPS" ]] && S2=$s; done
R2=$(median "${R2_ALL[@]}")

say "3: auth.login in-process, 2 threads"
S3=$("$BUILD_DIR/vexa-inproc" --mode login --threads 2 --duration "$SECONDS_RUN" --warmup "$WARMUP" \
        --login "$LOGIN" --label login-inproc) || true
echo "$S3"

say "7: usuario.buscar in-process, 8 threads, beside pgbench with 8 clients as fast as it can; $ROUNDS rounds"
S7_ALL=() R7_ALL=()
for round in $(seq 1 "$ROUNDS"); do
    s=$("$BUILD_DIR/vexa-inproc" --threads 8 --duration "$SECONDS_RUN" --warmup "$WARMUP" --login "$LOGIN" \
        --request "$READ" --label "buscar-inproc8-$round") || true
    r=$(pgbench_run 8 max pgb7)
    echo "$s"
    echo "pgbench-max8-$round: $r"
    S7_ALL+=("$s")
    R7_ALL+=("$(cut -d' ' -f1 <<<"$r")")
done
S7_RPS=$(median $(for s in "${S7_ALL[@]}"; do field rps "$s"; done))
for s in "${S7_ALL[@]}"; do [[ $(field rps "$s") == "$S7_RPS" ]] && S7=$s; done
R7=$(median "${R7_ALL[@]}")

say "11: sizes: JSON of 4 MiB read in-process; the plan cache after 1000 list lengths; the audit of a wide refusal; 8 oversized listings at once; hostile XML of 4 MiB through the fiscal reader"
S11=$("$BUILD_DIR/vexa-inproc" --mode sizes --login "$LOGIN") || true
echo "$S11"

say "12: a page of 100 of one customer's 400000 credit entries, in-process, 1 thread"
CRED_COD=$(psql -X -At -d "$TENANT" -c "SELECT min(cod) FROM geral.clientes")
psql -X -q -d "$TENANT" -c "INSERT INTO geral.clientescrd (idcli, dtacd, vlr)
    SELECT $CRED_COD, now() - g * interval '1 min', g FROM generate_series(1, 400000) g; ANALYZE geral.clientescrd" >/dev/null
CREDITOS='{"command":"cliente.creditos","token":"{token}","data":{"cod":'"$CRED_COD"',"limite":100}}'
S12=$("$BUILD_DIR/vexa-inproc" --threads 1 --duration "$SECONDS_RUN" --warmup "$WARMUP" --login "$LOGIN" \
        --request "$CREDITOS" --label creditos-page) || true
echo "$S12"

say "13: agenda.sincronizar_pedidos over 50000 planted orders of company 1, in-process, 1 thread"
psql -X -q -d "$TENANT" -c "INSERT INTO vendas.vnd (codemp, stavnd, dtaentrg, codcli)
    SELECT 1, (ARRAY['A', 'F', 'C'])[g % 3 + 1], CURRENT_DATE + g % 90,
           (SELECT min(cod) FROM geral.clientes WHERE codemp = 1)
      FROM generate_series(1, 50000) g; ANALYZE vendas.vnd" >/dev/null
SINCRONIZAR='{"command":"agenda.sincronizar_pedidos","token":"{token}","data":{}}'
S13=$("$BUILD_DIR/vexa-inproc" --threads 1 --duration 5 --warmup 1 --login "$LOGIN" \
        --request "$SINCRONIZAR" --label agenda-sync) || true
echo "$S13"

say "14: sales reports over 300000 sales of 100 years (two items each), over 1 month, 1 year and 100 years"
psql -X -q -1 -v ON_ERROR_STOP=1 -d "$TENANT" -f "$ROOT/bench/plant-sales.sql" >/dev/null
read -r HOJE MES1 ANO1 SECULO ANO MES <<<"$(psql -X -At -F ' ' -d "$TENANT" -c "SELECT CURRENT_DATE,
    CURRENT_DATE - 29, CURRENT_DATE - 364, CURRENT_DATE - 36525, EXTRACT(YEAR FROM CURRENT_DATE)::int,
    EXTRACT(MONTH FROM CURRENT_DATE)::int")"
REPORTS="$WORK/reports.txt"
: >"$REPORTS"
report_line() {  # label command data
    printf '%s\t{"command":"%s","token":"{token}","data":%s}\n' "$1" "$2" "$3" >>"$REPORTS"
}
for period in "1m $MES1 ,\"ano\":$ANO,\"mes\":$MES" "1y $ANO1 ,\"ano\":$ANO" "100y $SECULO "; do
    read -r tag ini extra <<<"$period"
    datas="\"dataini\":\"$ini\",\"datafim\":\"$HOJE\""
    report_line "$tag-comercial.dashboard" comercial.dashboard "{$datas}"
    report_line "$tag-cliente.relatorio_compradores" cliente.relatorio_compradores \
        "{\"dtainicio\":\"$ini\",\"dtafim\":\"$HOJE\"}"
    for action in vendas_mensais vendas_produto metas_vendedores top_clientes kpis status vendas_canal vendas_hora_dia \
                  performance_vendedores evolucao_mensal vendas_categoria vendas_forma_pagamento mix_produtos \
                  sazonalidade abc_classification previsao_estoque orcamentos pedidos_abertos produtos_top alertas; do
        data="{$datas$extra}"
        # Its own rule refuses a range of more than two years: the century is asked without a period.
        [[ $action == vendas_mensais && $tag == 100y ]] && data="{}"
        report_line "$tag-dashboard.$action" "dashboard.$action" "$data"
    done
    for action in estoque.dashboard_curva_abc estoque.dashboard_giro estoque.dashboard_kpis compras.dashboard \
                  financeiro.dashboard; do
        report_line "$tag-$action" "$action" "{$datas$extra}"
    done
done
S14=$("$BUILD_DIR/vexa-inproc" --mode reports --login "$LOGIN" --requests "$REPORTS") || true
echo "$S14"

# --- summary ----------------------------------------------------------------------------------------------
read -r r1_tps r1_p50 r1_p90 r1_p99 r1_max <<<"$R1"
read -r _ l1_p50 l1_p90 l1_p99 l1_max <<<"$R1_LAG"
r2_tps=$R2
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b + 0 == 0) print "n/a"; else printf "%.2f", a / b }'; }
echo
echo "================================================================================================"
echo " Scenario                               ours                               reference (pgbench)"
echo "================================================================================================"
printf " 1 usuario.buscar TCP %dx%d/s        %8s req/s                     %8s tx/s\n" \
    "$CONNECTIONS" "$RATE" "$(field rps "$S1")" "$r1_tps"
printf "   latency p50/p90/p99/max ms     %s / %s / %s / %s      %s / %s / %s / %s\n" \
    "$(field p50_ms "$S1")" "$(field p90_ms "$S1")" "$(field p99_ms "$S1")" "$(field max_ms "$S1")" \
    "$r1_p50" "$r1_p90" "$r1_p99" "$r1_max"
printf "   pgbench with its schedule lag          %s / %s / %s / %s (not comparable)\n" \
    "$l1_p50" "$l1_p90" "$l1_p99" "$l1_max"
printf "   p99 ours / pgbench without lag: %s (target <= 3)\n" "$(ratio "$(field p99_ms "$S1")" "$r1_p99")"
printf "   CPU per request: server %s us, pgbench client %s us per transaction at the same rate: %s x" \
    "$(field cpu_us_per_req "$S1")" "$R1_CPU" "$(ratio "$(field cpu_us_per_req "$S1")" "$R1_CPU")"
printf " (target <= 1.5)\n"
printf " 2 usuario.buscar in-process 2 thr  %8s req/s                     %8s tx/s (2 clients; medians)\n" \
    "$(field rps "$S2")" "$r2_tps"
printf "   latency p50/p90/p99/max ms     %s / %s / %s / %s\n" \
    "$(field p50_ms "$S2")" "$(field p90_ms "$S2")" "$(field p99_ms "$S2")" "$(field max_ms "$S2")"
printf "   ours / pgbench: %s (target >= 0.8)\n" "$(ratio "$(field rps "$S2")" "$r2_tps")"
printf " 3 auth.login in-process 2 thr      %8s logins/s   p50 %s ms p99 %s ms\n" \
    "$(field rps "$S3")" "$(field p50_ms "$S3")" "$(field p99_ms "$S3")"
printf " 4 ping TCP %dx%d/s                 %8s lines/s    p50/p90/p99/max ms %s / %s / %s / %s\n" \
    "$CONNECTIONS" "$RATE" "$(field rps "$S4")" "$(field p50_ms "$S4")" "$(field p90_ms "$S4")" \
    "$(field p99_ms "$S4")" "$(field max_ms "$S4")"
printf "   server CPU per line: %s us\n" "$(field cpu_us_per_req "$S4")"
printf " 5 idle, %d logged-in sessions     RSS %s MiB (before the sessions %s MiB, target < 64)\n" \
    "$CONNECTIONS" "$(field rss_mib "$S5")" "$(field rss_before_mib "$S5")"
printf " 6 stall: usuario.buscar %dx%d/s    quiet p99 %s ms, with %d slow statements p99 %s ms: %s x (target <= 2)\n" \
    "$STALL_LOAD" "$RATE" "$(field p99_ms "$S6Q")" "$STALL_SLOW" "$(field p99_ms "$S6")" \
    "$(ratio "$(field p99_ms "$S6")" "$(field p99_ms "$S6Q")")"
printf "   ping under the same stall p50/p99/max ms %s / %s / %s; server CPU per read quiet %s us, stalled %s us\n" \
    "$(field p50_ms "$S6P")" "$(field p99_ms "$S6P")" "$(field max_ms "$S6P")" "$(field cpu_us_per_req "$S6Q")" \
    "$(field cpu_us_per_req "$S6")"
printf " 7 usuario.buscar in-process 8 thr  %8s req/s                     %8s tx/s (8 clients; medians)\n" \
    "$(field rps "$S7")" "$R7"
printf "   latency p50/p90/p99/max ms     %s / %s / %s / %s\n" \
    "$(field p50_ms "$S7")" "$(field p90_ms "$S7")" "$(field p99_ms "$S7")" "$(field max_ms "$S7")"
printf "   ours / pgbench: %s (target >= 0.6)\n" "$(ratio "$(field rps "$S7")" "$R7")"
printf " 8 auth.login TCP, %s clients        %8s logins/s   p50/p99/max ms %s / %s / %s (%s cores)\n" \
    "$(field clients "$S8")" "$(field rps "$S8")" "$(field p50_ms "$S8")" "$(field p99_ms "$S8")" \
    "$(field max_ms "$S8")" "$CORES"
printf " 9 12 logins of one user at once   slowest %s ms from 12 addresses, %s ms from one (limit 15000)\n" \
    "$(field max_ms "$S9A")" "$(field max_ms "$S9B")"
printf "10 wrong password, median ms       unknown %s, argon2id %s, md5 %s, plain %s\n" \
    "$(grep 'case=unknown' <<<"$S10" | sed -n 's/.*median_ms=\([^ ]*\).*/\1/p')" \
    "$(grep 'case=argon2id' <<<"$S10" | sed -n 's/.*median_ms=\([^ ]*\).*/\1/p')" \
    "$(grep 'case=md5' <<<"$S10" | sed -n 's/.*median_ms=\([^ ]*\).*/\1/p')" \
    "$(grep 'case=plain' <<<"$S10" | sed -n 's/.*median_ms=\([^ ]*\).*/\1/p')"
printf "   unknown / known: argon2id %s, md5 %s, plain %s (target 0.8 to 1.25)\n" \
    "$(grep 'case=argon2id' <<<"$S10" | sed -n 's/.*ratio_unknown=\([^ ]*\).*/\1/p')" \
    "$(grep 'case=md5' <<<"$S10" | sed -n 's/.*ratio_unknown=\([^ ]*\).*/\1/p')" \
    "$(grep 'case=plain' <<<"$S10" | sed -n 's/.*ratio_unknown=\([^ ]*\).*/\1/p')"
# A shape past the server's bounds is refused: its figure is the time of the refusal.
read_or_refused() { [[ $(field refused "$1") == yes ]] && echo "refused in" || echo "read in"; }
for shape in object numbers rows; do
    line=$(grep "^parse-$shape:" <<<"$S11" || true)
    request=$(grep "^line-$shape:" <<<"$S11" || true)
    printf "11 JSON text of 4 MiB, %-8s      %s %s ms/MiB (the library's map-keyed parse: %s ms/MiB)\n" \
        "$shape" "$(read_or_refused "$line")" "$(field ms_per_mib "$line")" "$(field library_map_ms_per_mib "$line")"
    printf "   as a request line's data        %s %s ms/MiB\n" "$(read_or_refused "$request")" \
        "$(field ms_per_mib "$request")"
done
P11=$(grep '^plan-cache:' <<<"$S11" || true)
printf "   plan cache after 1000 list lengths: %s plans (before %s; %s planned)\n" \
    "$(field plans_after "$P11")" "$(field plans_before "$P11")" "$(field plans_built "$P11")"
A11=$(grep '^audit-wide-refusal:' <<<"$S11" || true)
printf "   audit of a refused write of 300000 members: %s ms (the line %s ms, the same line as a read %s ms)\n" \
    "$(field audit_ms "$A11")" "$(field recorded_ms "$A11")" "$(field read_ms "$A11")"
printf "12 credit entries, page of 100 of 400000   p50 %s ms p99 %s ms\n" "$(field p50_ms "$S12")" "$(field p99_ms "$S12")"
printf "13 agenda.sincronizar_pedidos, 50000 orders   p50 %s ms max %s ms\n" "$(field p50_ms "$S13")" "$(field max_ms "$S13")"
printf "14 sales reports over 300000 sales, median ms (1 month / 1 year / 100 years; target < 1000):\n"
for label in $(sed -n 's/^report-1m-\([^:]*\):.*/\1/p' <<<"$S14"); do
    printf "   %-36s %s / %s / %s\n" "$label" "$(grep "^report-1m-$label:" <<<"$S14" | sed -n 's/.*median_ms=\([^ ]*\).*/\1/p')" \
        "$(grep "^report-1y-$label:" <<<"$S14" | sed -n 's/.*median_ms=\([^ ]*\).*/\1/p')" \
        "$(grep "^report-100y-$label:" <<<"$S14" | sed -n 's/.*median_ms=\([^ ]*\).*/\1/p')"
done
echo "================================================================================================"
