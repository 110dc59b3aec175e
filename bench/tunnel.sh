#!/usr/bin/env bash
# Tunnel throughput on one topology, measured side by side in one run:
#   raw         the client routes through the exit without any tunnel
#   wg          wireguard-go between client and exit (a VPN people would pick)
#   marlevo-h2  marlevo over HTTP/2 with the same namespaces and MTU
#   marlevo-h3  marlevo over CONNECT-IP (HTTP/3, QUIC datagrams), same MTU
# Each case runs iperf3 (TCP, client to the internet host and back) several
# times; the table shows medians and ratios. Needs root.
#   bench/tunnel.sh [SECONDS_PER_RUN] [RUNS]
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-5}
runs=${2:-3}

[[ $(id -u) -eq 0 ]] || { echo "bench/tunnel.sh needs root to create network namespaces" >&2; exit 1; }

extra=(wireguard-go wireguard-tools iperf3 python3)
missing=()
for p in "${extra[@]}"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p"); done
if ((${#missing[@]})); then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null || exit 1
fi
scripts/setup || exit 1
build=$root/build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARLEVO_TESTS=OFF >/dev/null || exit 1
ninja -C "$build" marlevo >/dev/null || exit 1

export MARLEVO_BIN=$build/marlevo
export BED_ID=mvbench$$
source tests/e2e/lib.sh
bed_up
in_net iperf3 -s -D -B "$NET_IP" >/dev/null || die "iperf3 server"
sleep 0.5

# iperf3 from the client namespace; prints Mbit/s of the receiver.
measure() {  # measure [-R]; prints 0 and the reason when a run fails
  in_client iperf3 -c "$NET_IP" -t "$seconds" -J "$@" 2>/dev/null >"$BED_DIR/iperf.json"
  python3 - "$BED_DIR/iperf.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
if "error" in r:
    print(0)
    print("iperf3: " + r["error"], file=sys.stderr)
else:
    print(round(r["end"]["sum_received"]["bits_per_second"] / 1e6))
PY
}
median() { printf '%s\n' "$@" | sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

declare -A up down
run_case() {  # run_case NAME
  local u=() d=() i
  for ((i = 0; i < runs; i++)); do
    u+=("$(measure)")
    d+=("$(measure -R)")
  done
  up[$1]=$(median "${u[@]}")
  down[$1]=$(median "${d[@]}")
  printf '  %-10s up %6s Mbit/s  down %6s Mbit/s\n' "$1" "${up[$1]}" "${down[$1]}" >&2
}

in_exit nft -f - <<NFT || die "nft"
table ip marlevo_bench {
  chain post { type nat hook postrouting priority 100; oifname "e1" masquerade; }
}
NFT

# raw: plain routing through the exit.
in_client ip route add "$NET_IP/32" via "$EXIT_LINK_IP"
run_case raw
in_client ip route del "$NET_IP/32"

# wireguard-go with MTU 1280, like marlevo's default profiles.
(umask 077; wg genkey >"$BED_DIR/wg-c.key"); wg pubkey <"$BED_DIR/wg-c.key" >"$BED_DIR/wg-c.pub"
(umask 077; wg genkey >"$BED_DIR/wg-e.key"); wg pubkey <"$BED_DIR/wg-e.key" >"$BED_DIR/wg-e.pub"
# wireguard-go keeps its control socket in /var/run/wireguard, shared by all
# namespaces, so each side gets its own device name.
spawn wg-exit "$EXIT_NS" env WG_PROCESS_FOREGROUND=1 wireguard-go -f wge
spawn wg-client "$CLIENT_NS" env WG_PROCESS_FOREGROUND=1 wireguard-go -f wgc
wait_for 10 "wireguard-go on the exit" in_exit ip link show wge
wait_for 10 "wireguard-go on the client" in_client ip link show wgc
in_exit wg set wge private-key "$BED_DIR/wg-e.key" listen-port 51820 peer "$(cat "$BED_DIR/wg-c.pub")" allowed-ips 10.99.0.2/32
in_client wg set wgc private-key "$BED_DIR/wg-c.key" peer "$(cat "$BED_DIR/wg-e.pub")" allowed-ips 0.0.0.0/0 endpoint "$EXIT_LINK_IP:51820"
in_exit ip addr add 10.99.0.1/24 dev wge; in_exit ip link set wge mtu 1280 up
in_client ip addr add 10.99.0.2/24 dev wgc; in_client ip link set wgc mtu 1280 up
in_client ip route add "$NET_IP/32" dev wgc
in_exit nft add rule ip marlevo_bench post oifname "e1" ip saddr 10.99.0.0/24 masquerade
run_case wg
in_client ip route del "$NET_IP/32"

# marlevo over HTTP/2 with the profiles of `marlevo init`.
dep=$BED_DIR/dep
make_deployment "$dep"
start_exit "$dep/server.json"
start_client "$dep/client.json"
wait_for 20 "marlevo online" grep -q '^state=online' "$BED_DIR/client.log"
grep -q '^transport=h2 ' "$BED_DIR/client.log" || die "marlevo-h2 is not on HTTP/2: $(cat "$BED_DIR/client.log")"
run_case marlevo-h2
stop() { kill -TERM "$1"; wait "$1" 2>/dev/null; }
stop "$CLIENT_PID"
stop "$EXIT_PID"
in_exit nft delete table ip marlevo_e2e

# marlevo over CONNECT-IP with the profiles of `marlevo init -transport h3`.
dep3=$BED_DIR/dep3
make_deployment "$dep3" -transport h3 -dial-address "$EXIT_LINK_IP:$EXIT_PORT"
start_exit "$dep3/server.json"
start_client "$dep3/client.json"
# A client that never gets online over HTTP/3 gives a row of zeros, not a
# lost table.
for _ in $(seq 100); do grep -q '^state=online' "$BED_DIR/client.log" && break; sleep 0.2; done
if grep -q '^state=online' "$BED_DIR/client.log" && grep -q '^transport=h3 ' "$BED_DIR/client.log"; then
  run_case marlevo-h3
else
  echo "marlevo-h3: not online over HTTP/3: $(tail -3 "$BED_DIR/client.log" | tr '\n' ' ')" >&2
  up[marlevo-h3]=0 down[marlevo-h3]=0
fi

ratio() { python3 -c "print(f'{$1/$2:.2f}' if $2 else 'n/a')"; }
echo
echo "| case | up Mbit/s | down Mbit/s | up vs wg | down vs wg | up vs raw | down vs raw |"
echo "|---|---|---|---|---|---|---|"
for c in raw wg marlevo-h2 marlevo-h3; do
  echo "| $c | ${up[$c]} | ${down[$c]} | $(ratio "${up[$c]}" "${up[wg]}") | $(ratio "${down[$c]}" "${down[wg]}") | $(ratio "${up[$c]}" "${up[raw]}") | $(ratio "${down[$c]}" "${down[raw]}") |"
done
echo
echo "medians of $runs runs of $seconds s each, measured in this one run"
