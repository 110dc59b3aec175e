#!/usr/bin/env bash
# Entry relay throughput, measured side by side in one run on one topology
# (client, entry and exit namespaces, as in tests/e2e/entry_test.sh):
#   TCP, iperf3 from the client to a server in the exit namespace:
#     direct   straight over the client-exit link
#     routed   through the entry namespace by kernel forwarding (same hops
#              as the relay, no user space)
#     entry    through `marlevo entry` (splice), the connection relayed
#   UDP, iperf3 through the CONNECT-IP tunnel, whose QUIC the entry relays:
#     h3-direct  the client dials the exit
#     h3-entry   the client dials the entry with -via
# The cases alternate run by run; the table shows medians and ratios.
# Needs root.
#   bench/entry_relay.sh [SECONDS_PER_RUN] [RUNS]
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-5}
runs=${2:-5}

[[ $(id -u) -eq 0 ]] || { echo "bench/entry_relay.sh needs root to create network namespaces" >&2; exit 1; }
scripts/setup || exit 1
build=${MARLEVO_BENCH_BUILD:-$root/build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARLEVO_TESTS=OFF >/dev/null || exit 1
ninja -C "$build" -j6 marlevo >/dev/null || exit 1

export MARLEVO_BIN=$build/marlevo
export BED_ID=mvrelay$$
source tests/e2e/lib.sh
bed_up

ENTRY_NS=$BED_ID-entry
ENTRY_IP=203.0.113.129
EXIT_ENTRY_IP=203.0.113.194
add_ns "$ENTRY_NS"
link "$CLIENT_NS" ce0 203.0.113.130 "$ENTRY_NS" en0 "$ENTRY_IP" "$BED_BITS"
link "$ENTRY_NS" en1 203.0.113.193 "$EXIT_NS" ee0 "$EXIT_ENTRY_IP" "$BED_BITS"
# The routed case: the entry namespace forwards to the exit's far address.
in_ns "$ENTRY_NS" sysctl -qw net.ipv4.ip_forward=1
in_client ip route add "$EXIT_ENTRY_IP/32" via "$ENTRY_IP"
in_exit ip route add 203.0.113.128/26 via 203.0.113.193

in_exit iperf3 -s -D >/dev/null || die "iperf3 server in the exit namespace"
in_net iperf3 -s -D -B "$NET_IP" >/dev/null || die "iperf3 server in the net namespace"
spawn entry-tcp "$ENTRY_NS" "$MARLEVO_BIN" entry -listen "$ENTRY_IP:5201" -upstream "$EXIT_ENTRY_IP:5201"
ENTRY_TCP=$SPAWNED
sleep 0.5

measure() {  # measure HOST [iperf3 flags]: Mbit/s at the receiver, 0 on failure
  local host=$1; shift
  in_client iperf3 -c "$host" -t "$seconds" -J "$@" 2>/dev/null >"$BED_DIR/iperf.json"
  python3 - "$BED_DIR/iperf.json" <<'PY'
import json, sys
try:
    r = json.load(open(sys.argv[1]))
except Exception as e:
    print(0); print("iperf3: " + str(e), file=sys.stderr); sys.exit()
if "error" in r:
    print(0); print("iperf3: " + r["error"], file=sys.stderr)
else:
    print(round(r["end"]["sum_received"]["bits_per_second"] / 1e6))
PY
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
ratio() { python3 -c "import sys; a, b = (sys.argv[1:] + ['', ''])[:2]; print(f'{float(a)/float(b):.2f}' if a and b and float(b) else 'n/a')" "$1" "$2"; }

declare -A samples
add() { samples[$1]="${samples[$1]:-} $2"; }
# The entry's processor time per gigabyte it relayed, in ms: one sample
# for case NAME from PID's time around a measurement of MBITS.
cpu_of() { awk '{print $14 + $15}' "/proc/$1/stat"; }
add_cpu() {  # add_cpu NAME PID TICKS_BEFORE MBITS
  local ticks=$(($(cpu_of "$2") - $3))
  add "$1-cpu" "$(python3 -c "print(round($ticks * 1000 / $(getconf CLK_TCK) / ($4 * $seconds / 8000)) if $4 else 0)")"
}
relayed() {  # relayed NAME PID HOST [iperf3 flags]: measure and note the entry's time
  local name=$1 pid=$2 t0 mbits; shift 2
  t0=$(cpu_of "$pid")
  mbits=$(measure "$@")
  add "$name" "$mbits"
  add_cpu "$name" "$pid" "$t0" "$mbits"
}

# --- TCP --------------------------------------------------------------------
# BENCH_ONLY=tcp or BENCH_ONLY=udp runs one half.
for ((i = 0; i < runs; i++)); do
  [[ ${BENCH_ONLY:-tcp} == tcp ]] || break
  add direct-up "$(measure "$EXIT_LINK_IP")"
  add routed-up "$(measure "$EXIT_ENTRY_IP")"
  relayed entry-up "$ENTRY_TCP" "$ENTRY_IP"
  add direct-down "$(measure "$EXIT_LINK_IP" -R)"
  add routed-down "$(measure "$EXIT_ENTRY_IP" -R)"
  relayed entry-down "$ENTRY_TCP" "$ENTRY_IP" -R
done

# --- UDP: QUIC of the CONNECT-IP tunnel -----------------------------------------
spawn entry-udp "$ENTRY_NS" "$MARLEVO_BIN" entry -listen "$ENTRY_IP:$EXIT_PORT" -upstream "$EXIT_ENTRY_IP:$EXIT_PORT" -udp
ENTRY_UDP=$SPAWNED
dep=$BED_DIR/dep
make_deployment "$dep" -transport h3 -dial-address "$EXIT_LINK_IP:$EXIT_PORT"
start_exit "$dep/server.json"
tunnel_case() {  # tunnel_case NAME [client flags]: up to three tries
  local try
  for try in 1 2 3; do tunnel_try "$@" && return; done
  add "$1-up" 0; add "$1-down" 0
}
tunnel_try() {
  local name=$1; shift
  rm -f "$BED_DIR/client.log"
  # As start_client, but a client that does not come up costs a row of
  # zeros and its log, not the table.
  spawn client "$CLIENT_NS" "$MARLEVO_BIN" client -config "$dep/client.json" -status "$@"
  CLIENT_PID=$SPAWNED
  local up=0
  for _ in $(seq 100); do in_client ip link show "$EXIT_TUN" >/dev/null 2>&1 && up=1 && break; sleep 0.2; done
  if ((up)); then
    in_client ip addr add "$CLIENT_TUN_IP/24" dev "$EXIT_TUN"
    in_client ip link set "$EXIT_TUN" mtu "$(profile_mtu "$dep/client.json")" up
    in_client ip route add "$NET_IP/32" dev "$EXIT_TUN"
    for _ in $(seq 100); do grep -q '^state=online' "$BED_DIR/client.log" && break; sleep 0.2; done
  fi
  local ok=0
  if ((up)) && grep -q '^transport=h3 ' "$BED_DIR/client.log"; then
    relayed "$name-up" "$ENTRY_UDP" "$NET_IP"
    relayed "$name-down" "$ENTRY_UDP" "$NET_IP" -R
    ok=1
  else
    echo "$name: not online over HTTP/3 (device up: $up): $(tail -3 "$BED_DIR/client.log" | tr '\n' ' ')" >&2
  fi
  kill -TERM "$CLIENT_PID"; wait "$CLIENT_PID" 2>/dev/null
  wait_for 10 "client TUN gone" bash -c "! ip netns exec $CLIENT_NS ip link show $EXIT_TUN"
  ((ok))
}
for ((i = 0; i < runs; i++)); do
  [[ ${BENCH_ONLY:-udp} == udp ]] || break
  tunnel_case h3-direct
  tunnel_case h3-entry -via "$ENTRY_IP:$EXIT_PORT"
done

med() { [[ -n ${samples[$1]:-} ]] && median ${samples[$1]}; }
echo
echo "| case | up Mbit/s | down Mbit/s | up vs direct | down vs direct | up vs routed | down vs routed |"
echo "|---|---|---|---|---|---|---|"
for c in direct routed entry; do
  echo "| tcp $c | $(med $c-up) | $(med $c-down) | $(ratio "$(med $c-up)" "$(med direct-up)") | $(ratio "$(med $c-down)" "$(med direct-down)") | $(ratio "$(med $c-up)" "$(med routed-up)") | $(ratio "$(med $c-down)" "$(med routed-down)") |"
done
for c in h3-direct h3-entry; do
  echo "| udp $c | $(med $c-up) | $(med $c-down) | $(ratio "$(med $c-up)" "$(med h3-direct-up)") | $(ratio "$(med $c-down)" "$(med h3-direct-down)") | | |"
done
echo
echo "the entry's processor time per GB relayed (median ms): tcp up $(med entry-up-cpu), down $(med entry-down-cpu); quic up $(med h3-entry-up-cpu), down $(med h3-entry-down-cpu)"
echo
echo "medians of $runs alternating runs of $seconds s each, measured in this one run"
for k in "${!samples[@]}"; do echo "  $k:${samples[$k]}"; done | sort >&2
# Datagrams the kernel dropped at the entry because a socket buffer was full.
in_ns "$ENTRY_NS" nstat -az UdpRcvbufErrors UdpSndbufErrors Udp6RcvbufErrors Udp6SndbufErrors >&2
