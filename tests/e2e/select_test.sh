# select-server against twenty real exits, each `marlevo server` in a
# namespace of its own behind its own link: one fast, five slow (a relay in
# the exit's namespace holds everything the server sends), three with UDP
# dropped, and eleven that refuse at once (TCP reset and port unreachable,
# a certificate the candidate does not trust, HTTP/3 asked of an exit
# without it) or never answer at all. The exits count the probes: every
# exit captures what reaches its link, and from those captures no more than
# eight probes are ever in flight.
#
#   client ns  v$i 198.51.100.4i+1/30 ---- eth0 198.51.100.4i+2/30  exit ns $i   (i = 1..20)
source "$(dirname "$0")/lib.sh"
require_root
command -v tcpdump >/dev/null || die "tcpdump is missing (scripts/setup)"

N=20
SEL_NS=$BED_ID-sel
add_ns "$SEL_NS"
exit_ns() { echo "$BED_ID-x$1"; }
exit_ip() { echo "198.51.100.$((4 * $1 + 2))"; }
uuid() { printf '00000000-0000-4000-8000-%012d' "$1"; }

# Kind and, for the slow ones, the relay's delay in milliseconds; the
# transport the candidate asks for ("" keeps provision's "h3-h2").
declare -A kind delay transport
kind[1]=fast
kind[2]=slow; delay[2]=150; transport[2]=h2
kind[3]=slow; delay[3]=300
kind[4]=slow; delay[4]=300; transport[4]=h3
kind[5]=udp-dropped; delay[5]=100
kind[6]=udp-dropped; delay[6]=200
kind[7]=udp-dropped; transport[7]=h3
for i in 8 9 10 11; do kind[$i]=reset; done
for i in 12 13 14 15 20; do kind[$i]=untrusted; done
for i in 16 17 18; do kind[$i]=no-h3; transport[$i]=h3; done
kind[19]=silent; transport[19]=h2
# What comes back when, HTTP/3 needing two round trips (Retry, then the
# handshake, whose flight carries the exit's SETTINGS) and HTTP/2 one, the
# latter from 150 ms on for "h3-h2":
# 1 at once, 2 ~150 ms, 5 ~250, 6 ~350, 3 ~450 (HTTP/2), 4 ~600.
want_stream=("$(uuid 1)" "$(uuid 2)" "$(uuid 5)" "$(uuid 6)" "$(uuid 3)" "$(uuid 4)")

"$MARLEVO_BIN" provision -dir "$BED_DIR/other" -ip 198.51.100.126 >/dev/null || die "provision other"
for i in $(seq $N); do
  ns=$(exit_ns "$i")
  add_ns "$ns"
  link "$SEL_NS" "v$i" "198.51.100.$((4 * i + 1))" "$ns" eth0 "$(exit_ip "$i")" 30
  dep=$BED_DIR/d$i
  "$MARLEVO_BIN" provision -dir "$dep" -ip "$(exit_ip "$i")" >/dev/null || die "provision $i"
  # A relayed exit listens on loopback only; its relay takes the link address.
  [[ -n ${delay[$i]:-} ]] && edit_json "$dep/server/server.json" "p['listen'] = '127.0.0.1:8443'"
  [[ ${kind[$i]} == no-h3 ]] && edit_json "$dep/server/server.json" "p['enable_h3'] = False"
  spawn "exit$i" "$ns" "$MARLEVO_BIN" server -config "$dep/server/server.json"
done
for i in $(seq $N); do
  ns=$(exit_ns "$i")
  wait_for 20 "exit $i" in_ns "$ns" bash -c "exec 3<>/dev/tcp/127.0.0.1/8443"
  if [[ -n ${delay[$i]:-} ]]; then
    spawn "relay$i" "$ns" python3 "$(dirname "$0")/delay_relay.py" "$(exit_ip "$i")" 8443 127.0.0.1 8443 "${delay[$i]}"
    wait_for 10 "relay $i" grep -q '^ready$' "$BED_DIR/relay$i.log"
  fi
  rules=
  case ${kind[$i]} in
    reset) rules='iifname "eth0" tcp dport 8443 reject with tcp reset; iifname "eth0" udp dport 8443 reject' ;;
    udp-dropped) rules='iifname "eth0" udp dport 8443 drop' ;;
    silent) rules='iifname "eth0" tcp dport 8443 drop; iifname "eth0" udp dport 8443 drop' ;;
  esac
  if [[ -n $rules ]]; then
    in_ns "$ns" nft -f - <<NFT || die "nft rules of exit $i"
table inet select_e2e {
  chain input { type filter hook input priority 0; $rules; }
}
NFT
  fi
done

# The candidates: provision's bundles, half of them as launch requests.
for i in $(seq $N); do echo "$i ${kind[$i]} ${transport[$i]:-}"; done >"$BED_DIR/kinds"
python3 - "$BED_DIR" <<'PY' || die "candidate list"
import json, sys
bed = sys.argv[1]
other = open(f"{bed}/other/clients/android/exit.pem").read()
out = []
for line in open(f"{bed}/kinds"):
    i, kind, *transport = line.split()
    i = int(i)
    b = json.load(open(f"{bed}/d{i}/clients/android/client.marlevo.json"))
    p = b["profile"]
    if transport:
        p["transport"] = transport[0]
    if kind == "untrusted":
        b["trust_pem"] = other
    c = {"id": "00000000-0000-4000-8000-%012d" % i, "name": f"Exit {i}"}
    if i % 2:
        c["bundle"] = b
    else:
        c["launch"] = {"profile": p, "trust_pem": b["trust_pem"], "dial_address": p["dial_address"]}
    out.append(c)
json.dump(out, open(f"{bed}/candidates.json", "w"))
PY
candidates=$BED_DIR/candidates.json

# All twenty may be used.
in_ns "$SEL_NS" "$MARLEVO_BIN" eligible-servers <"$candidates" >"$BED_DIR/eligible.out" || die "eligible-servers"
expect_eq $N "$(wc -l <"$BED_DIR/eligible.out")" "eligible candidates"

# The exits capture what comes in on their link and what they send back.
captures=()
for i in $(seq $N); do
  spawn "cap$i" "$(exit_ns "$i")" tcpdump -i eth0 -n -tt -l 'port 8443 or icmp'
  captures+=("$SPAWNED")
done
for i in $(seq $N); do wait_for 10 "capture $i" grep -q 'listening on' "$BED_DIR/cap$i.log"; done

ms() { date +%s%3N; }
start=$(ms)
in_ns "$SEL_NS" "$MARLEVO_BIN" select-server -stream <"$candidates" >"$BED_DIR/stream.out" 2>"$BED_DIR/stream.err"
status=$? took=$(($(ms) - start))
ended=$(date +%s.%N)
expect_eq 0 $status "select-server -stream status ($(cat "$BED_DIR/stream.err"))"
log "select-server -stream took $took ms: $(tr '\n' ' ' <"$BED_DIR/stream.out")"
expect_eq "${want_stream[*]}" "$(tr '\n' ' ' <"$BED_DIR/stream.out" | sed 's/ $//')" "successes in completion order"
# Two candidates hold their probe until the second is over.
((took >= 900 && took < 1500)) || die "select-server -stream took $took ms"

sleep 0.5
for pid in "${captures[@]}"; do kill -INT "$pid"; done
for pid in "${captures[@]}"; do wait "$pid" 2>/dev/null; done

# Each exit's probe lasts from the first packet that reaches it until its
# end shows: the client's FIN or RST, the exit's RST or port-unreachable,
# the client's last datagram on a flow the exit answered. An end the exit
# cannot see (a SYN or datagram it dropped) counts until the run ended.
python3 - "$BED_DIR" "$N" "$ended" <<'PY' || die "probes in flight at the exits"
import re, sys
bed, n, ended = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
pkt = re.compile(r"^(\d+\.\d+) IP (\d+\.\d+\.\d+\.\d+)\.(\d+) > (\d+\.\d+\.\d+\.\d+)\.(\d+): (.*)$")
icmp = re.compile(r"^(\d+\.\d+) IP (\d+\.\d+\.\d+\.\d+) > (\d+\.\d+\.\d+\.\d+): ICMP .*unreachable")
probes = []
for i in range(1, n + 1):
    exit_ip = f"198.51.100.{4 * i + 2}"
    flows = {}
    unreachable = []
    for line in open(f"{bed}/cap{i}.log"):
        m = pkt.match(line)
        if not m:
            m = icmp.match(line)
            if m and m.group(2) == exit_ip:
                unreachable.append(float(m.group(1)))
            continue
        t, src, sport, dst, dport, rest = float(m.group(1)), m.group(2), m.group(3), m.group(4), m.group(5), m.group(6)
        udp = rest.startswith("UDP")
        inbound = dst == exit_ip and dport == "8443"
        port = sport if inbound else dport
        f = flows.setdefault(("udp" if udp else "tcp", port), {"start": None, "last": None, "end": None, "answered": False})
        flags = re.match(r"Flags \[([^\]]*)\]", rest)
        if inbound:
            f["start"] = t if f["start"] is None else f["start"]
            f["last"] = t
            if flags and f["end"] is None and re.search("[FR]", flags.group(1)):
                f["end"] = t
        else:
            f["answered"] = True
            if flags and f["end"] is None and "R" in flags.group(1):
                f["end"] = t
    starts, ends = [], []
    for (proto, port), f in flows.items():
        if f["start"] is None:
            continue
        end = f["end"]
        if proto == "udp":
            later = [u for u in unreachable if u >= f["start"]]
            if later:
                end = min(later)
            elif f["answered"]:
                end = f["last"]
        starts.append(f["start"])
        ends.append(end if end is not None else ended)
    if not starts:
        sys.exit(f"exit {i} saw no probe")
    probes.append((min(starts), max(ends), i))
events = sorted([(s, 1, i) for s, e, i in probes] + [(e, -1, i) for s, e, i in probes])
running, most, at = 0, 0, None
for t, d, i in events:
    running += d
    if running > most:
        most, at = running, t
first = min(s for s, e, i in probes)
print(f"{len(probes)} exits probed within {max(s for s, e, i in probes) - first:.3f} s of the first; "
      f"at most {most} in flight, {at - first:.3f} s in", file=sys.stderr)
if most > 8:
    sys.exit(f"{most} probes in flight at once")
PY

# Without -stream only the first answer counts, and it comes at once.
start=$(ms)
in_ns "$SEL_NS" "$MARLEVO_BIN" select-server <"$candidates" >"$BED_DIR/first.out" 2>"$BED_DIR/first.err"
status=$? took=$(($(ms) - start))
expect_eq 0 $status "select-server status ($(cat "$BED_DIR/first.err"))"
expect_eq "$(uuid 1)" "$(cat "$BED_DIR/first.out")" "the fastest exit"
log "select-server took $took ms"
((took < 1000)) || die "select-server took $took ms"
true
