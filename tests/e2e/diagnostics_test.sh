# `marlevo server -diagnostics` as an operator feeds it to a log pipeline:
# start-up failures as one "server_error" each; then a soak of 50 sessions
# over both carriers (HTTP/2 from curl, CONNECT-IP from the client), some
# ending by themselves, some revoked by a reload, some expiring. Standard
# error must hold only JSON records, none naming a client, a tunnel address,
# a token or a peer, and the byte totals must be what the test sent. The
# soak lasts about two minutes, so that the held sessions live through the
# 30-second flushes of session statistics.
source "$(dirname "$0")/lib.sh"
bed_up

dep=$BED_DIR/dep
make_deployment "$dep" -transport h3-h2 -dial-address "$EXIT_LINK_IP:$EXIT_PORT"
echo '<html>marlevo exit</html>' >"$dep/home.html"
chmod 600 "$dep/home.html"
edit_json "$dep/server.json" "p['home_file'] = 'home.html'"

# records FILE: checks that every line is one record and prints one line per
# record: event, stage, reason, transport, rx_bytes, rx_packets.
records() {
  python3 - "$1" <<'PY' || die "records of $1 are not all valid"
import json, re, sys
ok = True
for n, line in enumerate(open(sys.argv[1]), 1):
    try:
        r = json.loads(line)
    except ValueError:
        print(f"line {n} is not JSON: {line!r}", file=sys.stderr)
        ok = False
        continue
    if not isinstance(r, dict) or r.get("v") != 1 or r.get("component") != "server" or "event" not in r \
            or not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{1,9})?Z", r.get("time", "")):
        print(f"line {n} is not a record: {line!r}", file=sys.stderr)
        ok = False
        continue
    for key in ("stage", "reason", "transport", "event"):
        if key in r and not re.fullmatch(r"[a-z0-9_]+", r[key]):
            print(f"line {n}: {key} is not a code: {line!r}", file=sys.stderr)
            ok = False
    print(r["event"], r.get("stage", "-"), r.get("reason", "-"), r.get("transport", "-"),
          r.get("rx_bytes", "-"), r.get("rx_packets", "-"))
sys.exit(0 if ok else 1)
PY
}

# --- start-up failures -----------------------------------------------------
# check_failure NAME PROFILE_EDIT STAGE REASON
check_failure() {
  local bad=$BED_DIR/$1.json
  if [[ -n $2 ]]; then
    cp -p "$dep/server.json" "$bad"
    edit_json "$bad" "$2"
    cp "$dep"/exit*.pem "$dep/home.html" "$BED_DIR/" 2>/dev/null
  fi
  in_exit "$MARLEVO_BIN" server -diagnostics -config "$bad" 2>"$BED_DIR/$1.err"
  expect_eq 1 $? "$1: exit status"
  records "$BED_DIR/$1.err" >"$BED_DIR/$1.records"
  expect_eq 1 "$(grep -c '^server_error ' "$BED_DIR/$1.records")" "$1: server_error records"
  expect_eq "server_error $3 $4 - - -" "$(grep '^server_error ' "$BED_DIR/$1.records")" "$1: the failure"
  expect_eq "server_stop - error - - -" "$(tail -1 "$BED_DIR/$1.records")" "$1: the last record"
  expect_eq "server_start - - - - -" "$(head -1 "$BED_DIR/$1.records")" "$1: the first record"
}
check_failure absent "" config_read missing_file_or_device
check_failure bad_policy "p['peers'][0]['id'] = ''" config_validate invalid_policy
check_failure no_home "p['home_file'] = 'nothing.html'" public_site missing_file_or_device
check_failure tun_unavailable "p['interface'] = 'e0'" tun_open tun_unavailable
check_failure h3_mtu "p['mtu'] = 1400" config_validate mtu_mismatch

# --- fifty sessions ----------------------------------------------------------
# peer-1 is init's CONNECT-IP client; peers 2..50 are added: 2..31 send and
# end, 32..41 are revoked, 42..46 expire, 47..50 are CONNECT-IP clients too.
python3 - "$dep/server.json" "$MARLEVO_BIN" <<'PY' || die "adding peers"
import datetime, json, subprocess, sys
path, binary = sys.argv[1], sys.argv[2]
p = json.load(open(path))
expiry = (datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=100)).strftime("%Y-%m-%dT%H:%M:%SZ")
for i in range(2, 51):
    token = subprocess.run([binary, "token"], capture_output=True, text=True, check=True).stdout.strip()
    peer = {"id": f"peer-{i}", "token": token, "addresses": [f"10.77.0.{10 + i}"]}
    if 42 <= i <= 46:
        peer["expires_at"] = expiry
    p["peers"].append(peer)
json.dump(p, open(path, "w"), indent=2)
PY
token_of() { python3 -c "import json,sys; print([x for x in json.load(open(sys.argv[1]))['peers'] if x['id']==sys.argv[2]][0]['token'])" "$dep/server.json" "$1"; }

start_exit "$dep/server.json" -diagnostics
check_failure port_in_use "p['mtu'] = 1280" h2_bind address_in_use

# frames FILE COUNT: COUNT framed 100-byte IPv4 packets to the exit's
# tunnel address.
frames() {
  python3 - "$1" "$2" <<'PY'
import struct, sys
path, count = sys.argv[1], int(sys.argv[2])
def packet(size):
    h = bytearray(struct.pack(">BBHHHBBH4s4s", 0x45, 0, size, 0, 0, 64, 17, 0,
                              bytes([10, 77, 0, 200]), bytes([10, 77, 0, 1])))
    s = sum(struct.unpack(">10H", h))
    s = (s & 0xFFFF) + (s >> 16)
    h[10:12] = struct.pack(">H", ~s & 0xFFFF)
    return bytes(h) + struct.pack(">HHHH", 40000, 9, size - 20, 0) + bytes(size - 28)
with open(path, "wb") as f:
    for _ in range(count):
        f.write(struct.pack(">H", 100) + packet(100))
PY
}
url="https://$EXIT_LINK_IP:$EXIT_PORT/v1/stream"
curl_args=(-sk --http2 --max-time 150 -o /dev/null -X POST -H "Content-Type: application/octet-stream")

# 2..31: k packets each (k = 1..30), then the body ends.
for i in $(seq 2 31); do
  frames "$BED_DIR/frames-$i" $((i - 1))
  spawn "h2-$i" "$CLIENT_NS" curl "${curl_args[@]}" -H "Authorization: Bearer $(token_of "peer-$i")" \
    --data-binary "@$BED_DIR/frames-$i" "$url"
done
# 32..46: five packets, then one every five seconds with the body open
# (curl answers no PING while its upload waits, so the traffic keeps the
# connection busy instead).
frames "$BED_DIR/frames-one" 1
for i in $(seq 32 46); do
  frames "$BED_DIR/frames-$i" 5
  spawn "held-$i" "$CLIENT_NS" bash -c '(cat "$1"; for _ in $(seq 30); do sleep 5; cat "$2"; done) |
      curl "${@:5}" -H "Authorization: Bearer $3" -T - "$4"' \
    held "$BED_DIR/frames-$i" "$BED_DIR/frames-one" "$(token_of "peer-$i")" "$url" "${curl_args[@]}"
done
# peer-1 and 47..50 over CONNECT-IP, each on a device of its own.
for i in 1 47 48 49 50; do
  addr=10.77.0.$((i == 1 ? 2 : 10 + i))
  cp -p "$dep/client.json" "$dep/c$i.json"
  edit_json "$dep/c$i.json" "p.update(interface='mv$i', transport='h3', token='$(token_of "peer-$i")')"
  ((i == 1)) || edit_json "$dep/c$i.json" "p['addresses'] = ['$addr']"
  spawn "h3-$i" "$CLIENT_NS" "$MARLEVO_BIN" client -config "$dep/c$i.json" -once
  wait_for 10 "device mv$i" in_client ip link show "mv$i"
  in_client sysctl -qw "net.ipv6.conf.mv$i.disable_ipv6=1"
  in_client ip addr add "$addr/32" dev "mv$i"
  in_client ip link set "mv$i" mtu 1280 up
  in_client ip route add "$EXIT_TUN_IP/32" dev "mv$i" metric "$i"
done
for i in 1 47 48 49 50; do
  wait_for 20 "CONNECT-IP session $i" in_client ping -c 1 -W 1 -I "mv$i" "$EXIT_TUN_IP"
  in_client ping -c 3 -i 0.2 -W 2 -I "mv$i" "$EXIT_TUN_IP" >/dev/null || die "ping through mv$i"
done

opened() { grep -c '"event":"session_open"' "$BED_DIR/exit.log"; }
closed() { grep -c '"event":"session_close"' "$BED_DIR/exit.log"; }
wait_for 60 "fifty sessions opened" bash -c "[[ \$(grep -c '\"event\":\"session_open\"' '$BED_DIR/exit.log') -ge 50 ]]"
wait_for 60 "the thirty short sessions closed" bash -c "[[ \$(grep -c '\"event\":\"session_close\"' '$BED_DIR/exit.log') -ge 30 ]]"

# Two flushes with the held sessions open, then revoke 32..41 by a reload.
wait_for 75 "two rounds of session statistics" bash -c "[[ \$(grep -c '\"event\":\"session_stats\"' '$BED_DIR/exit.log') -ge 40 ]]"
# Revoke 32..41 by a reload.
edit_json "$dep/server.json" "[x.update(disabled=True) for x in p['peers'] if 32 <= int(x['id'].split('-')[1]) <= 41]"
kill -HUP "$EXIT_PID"
wait_for 10 "reload" grep -q '"event":"config_reloaded"' "$BED_DIR/exit.log"
wait_for 10 "revoked sessions closed" bash -c "[[ \$(grep -c '\"event\":\"session_close\"' '$BED_DIR/exit.log') -ge 40 ]]"
wait_for 60 "revoked and expired sessions closed" bash -c "[[ \$(grep -c '\"event\":\"session_close\"' '$BED_DIR/exit.log') -ge 45 ]]"

# The CONNECT-IP clients end, and with them their sessions; then the exit.
for i in 1 47 48 49 50; do pkill -TERM -f "client -config $dep/c$i.json"; done
wait_for 20 "every session closed" bash -c "[[ \$(grep -c '\"event\":\"session_close\"' '$BED_DIR/exit.log') -ge 50 ]]"
kill -TERM "$EXIT_PID"
wait "$EXIT_PID"
expect_eq 0 $? "exit status after SIGTERM"

records "$BED_DIR/exit.log" >"$BED_DIR/soak.records"
expect_eq 50 "$(opened)" "sessions opened"
expect_eq 50 "$(closed)" "sessions closed"
expect_eq "server_stop - shutdown_requested - - -" "$(tail -1 "$BED_DIR/soak.records")" "the last record"

# What was sent is what was counted: k * 100 bytes for peers 2..31.
want=$(for k in $(seq 1 30); do echo $((k * 100)); done | sort -n | tr '\n' ' ')
got=$(awk '$1 == "session_close" && $3 == "peer_eof" && $4 == "h2" {print $5}' "$BED_DIR/soak.records" | sort -n | tr '\n' ' ')
expect_eq "$want" "$got" "bytes received by the sessions that ended by themselves"
held() { awk -v why="$1" '$1 == "session_close" && $3 == why && $4 == "h2" && $5 >= 500 && $5 == $6 * 100' "$BED_DIR/soak.records" | wc -l; }
expect_eq 10 "$(held credential_revoked)" "revoked sessions"
expect_eq 5 "$(held credential_expired)" "expired sessions"
expect_eq 5 "$(awk '$1 == "session_close" && $4 == "h3" && $6 >= 4' "$BED_DIR/soak.records" | wc -l)" "CONNECT-IP sessions"

# Nothing in any record names a client, a tunnel address, a token or a peer.
for secret in "$CLIENT_LINK_IP" 10.77.0. fd77: peer- $(python3 -c "import json,sys; [print(x['token']) for x in json.load(open(sys.argv[1]))['peers']]" "$dep/server.json"); do
  grep -qF -- "$secret" "$BED_DIR/exit.log" && die "a record carries '$secret'"
done
true
