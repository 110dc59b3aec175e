#!/usr/bin/env bash
# The split router's throughput, side by side in one run, on the split bed
# (tests/e2e/split_bed.sh), iperf3 in both directions:
#   host          from the client's namespace straight to a Russian address:
#                 the path every direct flow takes from its host socket on
#   direct        from the application namespace through the TUN device and
#                 the split router's local wire to the same address
#   direct-loss   the same with 1 % of the packets on the TUN device dropped
#                 in each direction (nftables)
#   tunnel        from the application namespace through the split router
#                 and the tunnel to the exit's side
#   tunnel-plain  the same flows with a client without -split-ru
# Each run restarts the client between the split and the plain cases; the
# table shows medians and the ratios of direct to host and of tunnel to
# tunnel-plain.
#   bench/split.sh [SECONDS_PER_RUN] [RUNS]
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-5}
runs=${2:-5}

[[ $(id -u) -eq 0 ]] || { echo "bench/split.sh needs root to create network namespaces" >&2; exit 1; }
scripts/setup || exit 1
build=$root/build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null || exit 1
ninja -C "$build" -j6 marlevo >/dev/null || exit 1

export MARLEVO_BIN=$build/marlevo
export BED_ID=mvsplit$$
source tests/e2e/lib.sh
source tests/e2e/split_bed.sh
split_bed_up
dep=$BED_DIR/dep
make_deployment "$dep"
start_exit "$dep/server.json"
in_ru iperf3 -s -D -B "$RU_IP" >/dev/null || die "iperf3 server in the ru namespace"
in_net iperf3 -s -D -B "$NET_IP" >/dev/null || die "iperf3 server in the net namespace"
wait_for 10 "iperf3 servers" in_ru bash -c "exec 3<>/dev/tcp/$RU_IP/5201"

client() {  # client split|plain
  if [[ -n ${CLIENT_PID:-} ]]; then
    kill -TERM "$CLIENT_PID" 2>/dev/null
    wait "$CLIENT_PID" 2>/dev/null
    wait_for 10 "the old TUN to go" bash -c "! ip netns exec '$APP_NS' ip link show tun0"
  fi
  if [[ $1 == split ]]; then SPLIT_RU=-split-ru split_client_up "$dep/client.json"
  else SPLIT_RU= split_client_up "$dep/client.json"; fi
  wait_for 20 "client online" grep -q '^state=online' "$BED_DIR/client.log"
}

loss() {  # loss PERCENT (0 removes it)
  in_app nft flush ruleset
  (($1 > 0)) || return 0
  in_app nft -f - <<NFT || die "nft loss"
table inet loss {
  chain out { type filter hook output priority 0; oifname "tun0" numgen random mod 100 < $1 drop; }
  chain pre { type filter hook prerouting priority 0; iifname "tun0" numgen random mod 100 < $1 drop; }
}
NFT
}

# measure NAME NS TARGET [-R]: one iperf3 run; appends "NAME Mbit/s".
measure() {
  local name=$1 ns=$2 target=$3; shift 3
  in_ns "$ns" iperf3 -c "$target" -t "$seconds" -J "$@" 2>/dev/null >"$BED_DIR/iperf.json"
  python3 - "$BED_DIR/iperf.json" "$name" >>"$BED_DIR/results" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))
bps = 0 if "error" in r else r["end"]["sum_received"]["bits_per_second"]
print(sys.argv[2], round(bps / 1e6, 1))
PY
}

: >"$BED_DIR/results"
for run in $(seq "$runs"); do
  client split
  for dir in up down; do
    flag=; [[ $dir == down ]] && flag=-R
    measure "host-$dir" "$CLIENT_NS" "$RU_IP" $flag
    measure "direct-$dir" "$APP_NS" "$RU_IP" $flag
    measure "tunnel-$dir" "$APP_NS" "$NET_IP" $flag
    loss 1
    measure "direct-loss-$dir" "$APP_NS" "$RU_IP" $flag
    loss 0
  done
  client plain
  measure tunnel-plain-up "$APP_NS" "$NET_IP"
  measure tunnel-plain-down "$APP_NS" "$NET_IP" -R
  echo "run $run: $(tr '\n' ' ' <"$BED_DIR/results" | tail -c 400)" >&2
done

python3 - "$BED_DIR/results" "$runs" "$seconds" <<'PY'
import statistics, sys
from collections import defaultdict
runs = defaultdict(list)
for line in open(sys.argv[1]):
    name, mbps = line.split()
    runs[name].append(float(mbps))
med = {k: statistics.median(v) for k, v in runs.items()}
print(f"split router, {sys.argv[2]} runs of {sys.argv[3]} s, medians in Mbit/s (min..max)")
for k in ["host", "direct", "direct-loss", "tunnel", "tunnel-plain"]:
    for d in ["up", "down"]:
        v = runs.get(f"{k}-{d}", [0])
        print(f"  {k + '-' + d:20} {med.get(k + '-' + d, 0):9.1f}   ({min(v):.1f}..{max(v):.1f})")
def ratio(a, b):
    return med.get(a, 0) / med[b] if med.get(b) else 0
for d in ["up", "down"]:
    print(f"  direct/host {d}: {ratio('direct-' + d, 'host-' + d):.2f}   "
          f"tunnel/tunnel-plain {d}: {ratio('tunnel-' + d, 'tunnel-plain-' + d):.2f}   "
          f"direct under 1 % loss {d}: {med.get('direct-loss-' + d, 0) / 1000:.2f} Gbit/s")
PY
