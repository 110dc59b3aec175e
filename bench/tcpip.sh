#!/usr/bin/env bash
# The user-space TCP/IP engine against the kernel's own TCP, side by side in
# one run, on one test bed (tests/e2e/tcpip_bed.sh):
#   host         iperf3 from the relay's namespace straight to the server:
#                the path every relayed flow takes from its host socket on
#   engine       iperf3 from the application namespace through the TUN
#                device (no offloads) into the engine, relayed to the server
#   engine-loss  the same with 1 % of the packets on the TUN device dropped
#                in each direction (nftables)
#   newreno-loss the same with NewReno instead of CUBIC in the engine
# Each case runs RUNS times in both directions, interleaved; the table shows
# medians, the ratios against host, and CPU per Gbit/s: the relay process
# (all its threads) for the engine cases, the two iperf3 processes for host.
# Then 1 GiB goes each way with curl, byte-exact, clean and under 1 % loss,
# 1 % duplication and 1 % reordering.
#   bench/tcpip.sh [SECONDS_PER_RUN] [RUNS] [MTU]
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-5}
runs=${2:-5}
export TCPIP_MTU=${3:-1500}

[[ $(id -u) -eq 0 ]] || { echo "bench/tcpip.sh needs root to create network namespaces" >&2; exit 1; }
scripts/setup || exit 1
build=$root/build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARLEVO_TESTS=ON >/dev/null || exit 1
ninja -C "$build" tcpip_relay >/dev/null || exit 1

export MARLEVO_BIN=$build/marlevo
export TCPIP_RELAY=$build/tests/tcpip_relay
export BED_ID=mvtcpip$$
source tests/e2e/lib.sh
source tests/e2e/tcpip_bed.sh
tcpip_bed_up
www=$BED_DIR/www
mkdir -p "$www"
tcpip_servers_up "$www"
tcpip_relay_up
spawn iperf "$SRV_NS" iperf3 -s
wait_for 10 "iperf3 server" in_srv bash -c "exec 3<>/dev/tcp/$SRV4/5201"
hz=$(getconf CLK_TCK)

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# measure NS [-R]: one iperf3 run from NS; prints "Mbit/s cores-per-Gbit/s".
measure() {
  local ns=$1; shift
  local before after
  before=$(cpu_ticks "$RELAY_PID")
  in_ns "$ns" iperf3 -c "$SRV4" -t "$seconds" -J "$@" 2>/dev/null >"$BED_DIR/iperf.json"
  after=$(cpu_ticks "$RELAY_PID")
  python3 - "$BED_DIR/iperf.json" "$((after - before))" "$hz" "$seconds" "$ns" "$APP_NS" <<'PY'
import json, sys
path, ticks, hz, secs, ns, app = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), sys.argv[5], sys.argv[6]
r = json.load(open(path))
if "error" in r:
    print("0 0")
    print("iperf3: " + r["error"], file=sys.stderr)
    sys.exit()
bps = r["end"]["sum_received"]["bits_per_second"]
gbit = bps / 1e9
if ns == app:
    cores = ticks / hz / secs
else:
    u = r["end"]["cpu_utilization_percent"]
    cores = (u["host_total"] + u["remote_total"]) / 100
print(round(bps / 1e6), round(cores / gbit, 3) if gbit else 0)
PY
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

declare -A rate cpu
cases=(host engine engine-loss newreno-loss)
declare -A samples cpus
for ((i = 0; i < runs; i++)); do
  for c in "${cases[@]}"; do
    ns=$APP_NS
    [[ $c == host ]] && ns=$HOST_NS
    if [[ $c == newreno-loss ]]; then tcpip_relay_up -cc newreno; fi
    if [[ $c == *-loss ]]; then tcpip_impair 1 0 0; fi
    for dir in up down; do
      flag=()
      [[ $dir == down ]] && flag=(-R)
      read -r mbit cores < <(measure "$ns" "${flag[@]}")
      samples[$c-$dir]+="$mbit "
      cpus[$c-$dir]+="$cores "
    done
    if [[ $c == *-loss ]]; then tcpip_impair 0 0 0; fi
    if [[ $c == newreno-loss ]]; then tcpip_relay_up; fi
  done
  printf '  run %d: %s\n' "$((i + 1))" "$(for k in host-up host-down engine-up engine-down engine-loss-up engine-loss-down newreno-loss-up newreno-loss-down; do printf '%s=%s ' "$k" "$(awk '{print $NF}' <<<"${samples[$k]}")"; done)" >&2
done
for k in "${!samples[@]}"; do
  # shellcheck disable=SC2086
  rate[$k]=$(median ${samples[$k]})
  # shellcheck disable=SC2086
  cpu[$k]=$(median ${cpus[$k]})
done

ratio() { python3 -c "print(f'{$1/$2:.2f}' if $2 else 'n/a')"; }
echo
echo "MTU $TCPIP_MTU, TUN without offloads; medians of $runs runs of $seconds s each, measured in this one run"
echo
echo "| case | up Mbit/s | down Mbit/s | up vs host | down vs host | CPU up (cores per Gbit/s) | CPU down |"
echo "|---|---|---|---|---|---|---|"
for c in "${cases[@]}"; do
  echo "| $c | ${rate[$c-up]} | ${rate[$c-down]} | $(ratio "${rate[$c-up]}" "${rate[host-up]}") | $(ratio "${rate[$c-down]}" "${rate[host-down]}") | ${cpu[$c-up]} | ${cpu[$c-down]} |"
done
echo
echo "CPU: engine cases count the relay process, host counts both iperf3 ends."

# 1 GiB each way, byte-exact: clean, then under loss, duplication and reordering.
head -c $((1 << 30)) /dev/urandom >"$www/blob"
want=$(sha256sum "$www/blob" | cut -d' ' -f1)
gib() {  # gib LABEL
  local t0 got secs
  t0=$(date +%s.%N)
  got=$(in_app curl -sS --max-time 600 "http://$SRV4:8080/blob" | sha256sum | cut -d' ' -f1)
  secs=$(python3 -c "import time; print(f'{time.time() - $t0:.1f}')")
  [[ $got == "$want" ]] && echo "  $1 download of 1 GiB: intact, $secs s" || echo "  $1 download of 1 GiB: CORRUPT or cut ($got)"
  t0=$(date +%s.%N)
  got=$(in_app curl -sS --max-time 600 -T "$www/blob" "http://$SRV4:8080/up")
  secs=$(python3 -c "import time; print(f'{time.time() - $t0:.1f}')")
  [[ $got == "$want" ]] && echo "  $1 upload of 1 GiB: intact, $secs s" || echo "  $1 upload of 1 GiB: CORRUPT or cut ($got)"
}
echo
gib clean
tcpip_impair 1 1 1
gib "1% loss+dup+reorder"
tcpip_impair 0 0 0
echo
echo "relay: $(tcpip_counters)"
