#!/usr/bin/env bash
# Tunnel throughput, latency and processor cost on one topology, every case
# measured in alternation in one run, so that the shared machine's drift hits
# every row alike:
#   raw         the client routes through the exit without any tunnel
#   wg          wireguard-go between client and exit
#   ovpn-udp    OpenVPN 2.6 over UDP (TLS, AES-256-GCM)
#   ovpn-tcp    OpenVPN 2.6 over TCP
#   marlevo-h2  marlevo over HTTP/2, the profiles of `marlevo init`
#   marlevo-h3  marlevo over CONNECT-IP (HTTP/3, QUIC datagrams)
# All tunnels run at once, MTU 1280, each to its own address of the
# "internet" host, so that every run visits every case in turn. Rows:
#   1 stream    iperf3 TCP, client to the internet host (up) and back (down)
#   4 streams   the same with -P 4
#   ping        round trip to the exit's tunnel address, idle and while an
#               upload runs through the same tunnel (medians)
#   sessions    marlevo with 4 and 16 clients at once, each its own session
#               and iperf3: the aggregate and the slowest session
# Beside the throughput: processor seconds of the tunnel's own processes
# (both ends, user and system) per GB carried. Medians of the runs. Root only.
#   bench/tunnel.sh [SECONDS_PER_TEST] [RUNS]
# SECTIONS="single streams ping sessions" picks rows; CASES picks cases.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-5}
runs=${2:-3}
sections=${SECTIONS:-single streams ping sessions}
cases=(${CASES:-raw wg ovpn-udp ovpn-tcp marlevo-h2 marlevo-h3})
sizes=(4 16)

[[ $(id -u) -eq 0 ]] || { echo "bench/tunnel.sh needs root to create network namespaces" >&2; exit 1; }

extra=(wireguard-go wireguard-tools openvpn iperf3 python3 openssl iputils-ping)
missing=()
for p in "${extra[@]}"; do dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p"); done
if ((${#missing[@]})); then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null || exit 1
fi
scripts/setup || exit 1
build=$root/build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARLEVO_TESTS=OFF >/dev/null || exit 1
ninja -C "$build" marlevo >/dev/null || exit 1

export MARLEVO_BIN=$build/marlevo
export BED_ID=mvbench$$
source tests/e2e/lib.sh
bed_up
B=$BED_DIR

# ---- The internet host: one address per case, iperf3 servers -----------------

declare -A dest ping_to pids
i=10
for c in raw wg ovpn-udp ovpn-tcp marlevo-h2 marlevo-h3; do
  dest[$c]=198.18.2.$i
  in_net ip addr add "${dest[$c]}/32" dev n0
  i=$((i + 1))
done
for ((s = 0; s < 16; s++)); do
  in_net ip addr add "198.18.2.$((100 + s))/32" dev n0
  in_net ip addr add "198.18.2.$((140 + s))/32" dev n0
done
# The destinations sit behind the net namespace's end of the exit's uplink.
in_exit ip route add 198.18.2.0/24 via "$NET_IP" || die "route to the destinations"
in_net iperf3 -s -D -p 5201 >/dev/null || die "iperf3 server"
for ((s = 0; s < 16; s++)); do in_net iperf3 -s -D -p $((5301 + s)) >/dev/null || die "iperf3 server"; done

in_exit nft -f - <<NFT || die "nft"
table ip marlevo_bench {
  chain post { type nat hook postrouting priority 100; oifname "e1" ip saddr { 10.0.0.0/8, $CLIENT_LINK_IP } masquerade; }
}
NFT

# ---- raw ------------------------------------------------------------------------
in_client ip route add "${dest[raw]}/32" via "$EXIT_LINK_IP"
ping_to[raw]=$EXIT_LINK_IP
pids[raw]=""

# ---- wireguard-go ---------------------------------------------------------------
(umask 077; wg genkey >"$B/wg-c.key"); wg pubkey <"$B/wg-c.key" >"$B/wg-c.pub"
(umask 077; wg genkey >"$B/wg-e.key"); wg pubkey <"$B/wg-e.key" >"$B/wg-e.pub"
# Its control socket lives in /var/run/wireguard, shared by all namespaces:
# each side gets its own device name.
spawn wg-exit "$EXIT_NS" env WG_PROCESS_FOREGROUND=1 wireguard-go -f wge; wge=$SPAWNED
spawn wg-client "$CLIENT_NS" env WG_PROCESS_FOREGROUND=1 wireguard-go -f wgc; wgc=$SPAWNED
wait_for 10 "wireguard-go on the exit" in_exit ip link show wge
wait_for 10 "wireguard-go on the client" in_client ip link show wgc
in_exit wg set wge private-key "$B/wg-e.key" listen-port 51820 peer "$(cat "$B/wg-c.pub")" allowed-ips 10.99.0.2/32
in_client wg set wgc private-key "$B/wg-c.key" peer "$(cat "$B/wg-e.pub")" allowed-ips 0.0.0.0/0 endpoint "$EXIT_LINK_IP:51820"
in_exit ip addr add 10.99.0.1/24 dev wge; in_exit ip link set wge mtu 1280 up
in_client ip addr add 10.99.0.2/24 dev wgc; in_client ip link set wgc mtu 1280 up
in_client ip route add "${dest[wg]}/32" dev wgc
ping_to[wg]=10.99.0.1
pids[wg]="$wge $wgc"

# ---- OpenVPN over UDP and TCP: TLS with certificates, AES-256-GCM -------------
pki() {  # pki NAME USAGE: a P-256 key and a certificate signed by the bench CA
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$B/$1.key" -out "$B/$1.csr" \
    -subj "/CN=$1" 2>/dev/null
  printf 'extendedKeyUsage=%s\nkeyUsage=digitalSignature\n' "$2" >"$B/$1.ext"
  openssl x509 -req -in "$B/$1.csr" -CA "$B/ca.crt" -CAkey "$B/ca.key" -CAcreateserial -out "$B/$1.crt" -days 2 \
    -extfile "$B/$1.ext" 2>/dev/null
}
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "$B/ca.key" -out "$B/ca.crt" \
  -days 2 -subj /CN=bench-ca 2>/dev/null || die "openssl"
pki ovpn-server serverAuth
pki ovpn-client clientAuth
chmod 600 "$B"/*.key
ovpn_common=(--dev-type tun --tun-mtu 1280 --cipher AES-256-GCM --data-ciphers AES-256-GCM --ca "$B/ca.crt"
             --dh none --verb 1 --persist-tun --ping 10)
ovpn() {  # ovpn CASE DEV PROTO PORT NET
  local c=$1 dev=$2 net=$5
  spawn "$c-exit" "$EXIT_NS" openvpn "${ovpn_common[@]}" --dev "$dev" --proto "$3" --local "$EXIT_LINK_IP" --lport "$4" \
    --tls-server --cert "$B/ovpn-server.crt" --key "$B/ovpn-server.key" --ifconfig "$net.1" "$net.2"
  local e=$SPAWNED
  local cproto=$3; [[ $3 == tcp-server ]] && cproto=tcp-client
  spawn "$c-client" "$CLIENT_NS" openvpn "${ovpn_common[@]}" --dev "$dev" --proto "$cproto" --remote "$EXIT_LINK_IP" "$4" \
    --nobind --tls-client --cert "$B/ovpn-client.crt" --key "$B/ovpn-client.key" --remote-cert-tls server \
    --ifconfig "$net.2" "$net.1"
  pids[$c]="$e $SPAWNED"
  ping_to[$c]=$net.1
}
ovpn ovpn-udp ovu0 udp 1194 10.88.1
ovpn ovpn-tcp ovt0 tcp-server 1195 10.88.2
for c in ovpn-udp ovpn-tcp; do
  wait_for 30 "$c up" grep -q "Initialization Sequence Completed" "$B/$c-client.log"
done
in_client ip route add "${dest[ovpn-udp]}/32" dev ovu0
in_client ip route add "${dest[ovpn-tcp]}/32" dev ovt0

# ---- marlevo: one exit serving both carriers, one peer per client -----------
dep=$B/dep
make_deployment "$dep" -transport h3-h2 -dial-address "$EXIT_LINK_IP:$EXIT_PORT"
# Peers: 10.77.0.2 (HTTP/2), .3 (CONNECT-IP), and the sessions' clients:
# .100+ over HTTP/2, .140+ over CONNECT-IP.
python3 - "$dep" "$MARLEVO_BIN" <<'PY' || die "profiles"
import json, os, subprocess, sys
d, bin = sys.argv[1], sys.argv[2]
srv = json.load(open(f"{d}/server.json"))
cli = json.load(open(f"{d}/client.json"))
srv["peers"] = []
def peer(name, addr, dev, transport):
    tok = subprocess.run([bin, "token"], capture_output=True, text=True, check=True).stdout.strip()
    srv["peers"].append({"id": name, "token": tok, "addresses": [addr]})
    c = dict(cli, token=tok, addresses=[addr], interface=dev, transport=transport)
    if transport == "h2":
        c.pop("dial_address", None)
    path = f"{d}/{name}.json"
    with open(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump(c, f, indent=2)
peer("h2", "10.77.0.2", "mh2", "h2")
peer("h3", "10.77.0.3", "mh3", "h3")
for s in range(16):
    peer(f"s2-{s}", f"10.77.0.{100 + s}", f"m2s{s}", "h2")
    peer(f"s3-{s}", f"10.77.0.{140 + s}", f"m3s{s}", "h3")
with open(f"{d}/server.json", "w") as f:
    json.dump(srv, f, indent=2)
PY
spawn exit "$EXIT_NS" "$MARLEVO_BIN" server -config "$dep/server.json" ${EXIT_FLAGS:-}; mexit=$SPAWNED
wait_for 10 "exit TUN" in_exit ip link show "$EXIT_TUN"
in_exit ip addr add "$EXIT_TUN_IP/24" dev "$EXIT_TUN"
in_exit ip link set "$EXIT_TUN" mtu 1280 up
wait_for 10 "exit listener" in_client bash -c "exec 3<>/dev/tcp/$EXIT_LINK_IP/$EXIT_PORT"

client() {  # client NAME DEV ADDR DEST: a marlevo client whose device routes DEST
  spawn "mc-$1" "$CLIENT_NS" "$MARLEVO_BIN" client -config "$dep/$1.json" -status
  declare -g "cpid_$(tr -- - _ <<<"$1")=$SPAWNED"
  wait_for 10 "client device $2" in_client ip link show "$2"
  in_client ip addr add "$3/32" dev "$2"
  in_client ip link set "$2" mtu 1280 up
  in_client ip route add "$4/32" dev "$2"
}
online() { wait_for 30 "marlevo $1 online" grep -q '^state=online' "$B/mc-$1.log"; }
client h2 mh2 10.77.0.2 "${dest[marlevo-h2]}"
client h3 mh3 10.77.0.3 "${dest[marlevo-h3]}"
online h2
online h3
grep -q '^transport=h2 ' "$B/mc-h2.log" || die "marlevo-h2 is not on HTTP/2"
grep -q '^transport=h3 ' "$B/mc-h3.log" || die "marlevo-h3 is not on HTTP/3"
pids[marlevo-h2]="$mexit $cpid_h2"
pids[marlevo-h3]="$mexit $cpid_h3"
ping_to[marlevo-h2]=$EXIT_TUN_IP
ping_to[marlevo-h3]=$EXIT_TUN_IP
route_ping() {  # the exit's tunnel address through this case's device
  case $1 in
    marlevo-h2) in_client ip route replace "$EXIT_TUN_IP/32" dev mh2 ;;
    marlevo-h3) in_client ip route replace "$EXIT_TUN_IP/32" dev mh3 ;;
  esac
}
if [[ $sections == *sessions* ]]; then
  for ((s = 0; s < 16; s++)); do
    client "s2-$s" "m2s$s" "10.77.0.$((100 + s))" "198.18.2.$((100 + s))"
    client "s3-$s" "m3s$s" "10.77.0.$((140 + s))" "198.18.2.$((140 + s))"
  done
  for ((s = 0; s < 16; s++)); do online "s2-$s"; online "s3-$s"; done
fi
log "all tunnels up"

# ---- Measuring -------------------------------------------------------------------

hz=$(getconf CLK_TCK)
cputicks() {  # summed user+system ticks of the processes
  local t=0 p f
  for p in "$@"; do
    read -r -a f <"/proc/$p/stat" 2>/dev/null || continue
    t=$((t + f[13] + f[14]))
  done
  echo $t
}

# iperf3 through case C; prints "Mbit/s cpu-s/GB" ("0 -" after a failure).
iperf() {  # iperf CASE [iperf3 flags...]
  local c=$1; shift
  local t0 t1
  t0=$(cputicks ${pids[$c]})
  in_client iperf3 -c "${dest[$c]}" -t "$seconds" -J "$@" >"$B/iperf.json" 2>/dev/null
  t1=$(cputicks ${pids[$c]})
  python3 - "$B/iperf.json" "$((t1 - t0))" "$hz" "${pids[$c]:-}" <<'PY'
import json, sys
try:
    r = json.load(open(sys.argv[1]))
except Exception:
    r = {"error": "no result"}
if "error" in r:
    print("0 -")
    print("iperf3: " + r["error"], file=sys.stderr)
else:
    s = r["end"]["sum_received"]
    gb = s["bytes"] / 1e9
    cpu = int(sys.argv[2]) / int(sys.argv[3])
    print(round(s["bits_per_second"] / 1e6), f"{cpu / gb:.2f}" if sys.argv[4] and gb > 0 else "-")
PY
  sleep 0.5
}

# Median round trip in ms of pings to the exit's tunnel address.
pingrtt() {  # pingrtt CASE COUNT
  route_ping "$1"
  in_client ping -n -c "$2" -i 0.01 -W 1 "${ping_to[$1]}" 2>/dev/null |
    sed -n 's/.*time=\([0-9.]*\) ms/\1/p' | sort -n | awk '{a[NR]=$1} END {if (NR) printf "%.3f\n", a[int((NR+1)/2)]; else print "-"}'
}

# Sessions at once: N clients of carrier K (2 or 3), each its own iperf3.
# Prints "aggregate-Mbit/s slowest-Mbit/s".
sessions() {  # sessions K N [flags...]
  local k=$1 n=$2; shift 2
  local base=$((k == 2 ? 100 : 140)) s
  for ((s = 0; s < n; s++)); do
    in_client iperf3 -c "198.18.2.$((base + s))" -p $((5301 + s)) -t "$seconds" -J "$@" >"$B/sess-$s.json" 2>/dev/null &
  done
  wait
  python3 - "$B" "$n" <<'PY'
import json, sys
d, n = sys.argv[1], int(sys.argv[2])
rates = []
for s in range(n):
    try:
        r = json.load(open(f"{d}/sess-{s}.json"))
        rates.append(r["end"]["sum_received"]["bits_per_second"] / 1e6 if "error" not in r else 0)
    except Exception:
        rates.append(0)
print(round(sum(rates)), round(min(rates)))
PY
  sleep 1
}

declare -A R  # R[row|case|field] = "v1 v2 ..." across runs
add() { R[$1]="${R[$1]:-} $2"; }

for ((run = 1; run <= runs; run++)); do
  log "run $run of $runs"
  if [[ $sections == *single* ]]; then
    for c in "${cases[@]}"; do
      read -r v cpu <<<"$(iperf "$c")"; add "1|$c|up" "$v"; add "1|$c|upcpu" "$cpu"
      read -r w cpu <<<"$(iperf "$c" -R)"; add "1|$c|down" "$w"; add "1|$c|downcpu" "$cpu"
      log "  one stream, $c: $v / $w Mbit/s"
    done
  fi
  if [[ $sections == *streams* ]]; then
    for c in "${cases[@]}"; do
      read -r v cpu <<<"$(iperf "$c" -P 4)"; add "4|$c|up" "$v"; add "4|$c|upcpu" "$cpu"
      read -r v cpu <<<"$(iperf "$c" -P 4 -R)"; add "4|$c|down" "$v"; add "4|$c|downcpu" "$cpu"
    done
  fi
  if [[ $sections == *ping* ]]; then
    for c in "${cases[@]}"; do
      add "p|$c|idle" "$(pingrtt "$c" 200)"
      in_client iperf3 -c "${dest[$c]}" -t $((seconds + 2)) >/dev/null 2>&1 &
      load=$!
      sleep 1.5
      add "p|$c|load" "$(pingrtt "$c" 200)"
      wait $load
      sleep 0.5
    done
  fi
  if [[ $sections == *sessions* ]]; then
    for k in 2 3; do
      for n in "${sizes[@]}"; do
        read -r agg low <<<"$(sessions $k "$n")"; add "s|h$k-$n|up" "$agg"; add "s|h$k-$n|uplow" "$low"
        read -r agg low <<<"$(sessions $k "$n" -R)"; add "s|h$k-$n|down" "$agg"; add "s|h$k-$n|downlow" "$low"
      done
    done
  fi
done

# ---- The tables -------------------------------------------------------------------

median() { printf '%s\n' $1 | grep -v '^-$' | sort -n | awk '{a[NR]=$1} END {if (NR) print a[int((NR+1)/2)]; else print "-"}'; }
m() { median "${R[$1]:-}"; }
ratio() { python3 -c "import sys; a,b=sys.argv[1:]; print(f'{float(a)/float(b):.2f}' if a not in ('-','') and b not in ('-','','0') and float(b) else 'n/a')" "$1" "$2"; }

table() {  # table ROW TITLE
  echo
  echo "$2"
  echo
  echo "| case | up Mbit/s | down Mbit/s | up vs wg | down vs wg | up vs raw | down vs raw | up vs ovpn-tcp | down vs ovpn-tcp | up vs ovpn-udp | down vs ovpn-udp | up CPU s/GB | down CPU s/GB |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|---|---|"
  local c
  for c in "${cases[@]}"; do
    local u d
    u=$(m "$1|$c|up"); d=$(m "$1|$c|down")
    echo "| $c | $u | $d | $(ratio "$u" "$(m "$1|wg|up")") | $(ratio "$d" "$(m "$1|wg|down")") | $(ratio "$u" "$(m "$1|raw|up")") | $(ratio "$d" "$(m "$1|raw|down")") | $(ratio "$u" "$(m "$1|ovpn-tcp|up")") | $(ratio "$d" "$(m "$1|ovpn-tcp|down")") | $(ratio "$u" "$(m "$1|ovpn-udp|up")") | $(ratio "$d" "$(m "$1|ovpn-udp|down")") | $(m "$1|$c|upcpu") | $(m "$1|$c|downcpu") |"
  done
}

[[ $sections == *single* ]] && table 1 "One TCP stream"
[[ $sections == *streams* ]] && table 4 "Four TCP streams (-P 4)"
if [[ $sections == *ping* ]]; then
  echo
  echo "Ping round trip to the exit's tunnel address, median ms (added: minus raw idle)"
  echo
  echo "| case | idle | under an upload | added idle | added under upload |"
  echo "|---|---|---|---|---|"
  base=$(m "p|raw|idle")
  for c in "${cases[@]}"; do
    i=$(m "p|$c|idle"); l=$(m "p|$c|load")
    echo "| $c | $i | $l | $(python3 -c "print(f'{float(\"$i\")-float(\"$base\"):.3f}')" 2>/dev/null || echo -) | $(python3 -c "print(f'{float(\"$l\")-float(\"$base\"):.3f}')" 2>/dev/null || echo -) |"
  done
fi
if [[ $sections == *sessions* ]]; then
  echo
  echo "Sessions at once (marlevo), aggregate Mbit/s and the slowest session; one session from the first table"
  echo
  echo "| carrier | sessions | up | down | up vs one | down vs one | slowest up / fair share | slowest down / fair share |"
  echo "|---|---|---|---|---|---|---|---|"
  for k in 2 3; do
    one_u=$(m "1|marlevo-h$k|up"); one_d=$(m "1|marlevo-h$k|down")
    for n in "${sizes[@]}"; do
      u=$(m "s|h$k-$n|up"); d=$(m "s|h$k-$n|down")
      fu=$(python3 -c "print(f'{float(\"$(m "s|h$k-$n|uplow")\")*$n/float(\"$u\"):.2f}')" 2>/dev/null || echo -)
      fd=$(python3 -c "print(f'{float(\"$(m "s|h$k-$n|downlow")\")*$n/float(\"$d\"):.2f}')" 2>/dev/null || echo -)
      echo "| h$k | $n | $u | $d | $(ratio "$u" "$one_u") | $(ratio "$d" "$one_d") | $fu | $fd |"
    done
  done
fi
echo
echo "medians of $runs runs of $seconds s per test, every case in turn in each run; $(nproc) cores"
