# A client and an exit made by `marlevo init`, used as they are: ping and an
# HTTP download through the tunnel, status lines without identifiers, and a
# token change on the exit that ends the session until the client has it too.
source "$(dirname "$0")/lib.sh"
bed_up

dep=$BED_DIR/dep
make_deployment "$dep"
# A second static peer beside the one init wrote.
second=$("$MARLEVO_BIN" token)
python3 - "$dep/server.json" "$second" <<'PY'
import json, sys
path, token = sys.argv[1], sys.argv[2]
profile = json.load(open(path))
profile["peers"].append({"id": "peer-2", "token": token, "addresses": ["10.77.0.3", "fd77:77::3"]})
open(path, "w").write(json.dumps(profile, indent=2) + "\n")
PY
start_exit "$dep/server.json"
start_web
start_client "$dep/client.json"
wait_for 20 "client online" grep -q '^state=online' "$BED_DIR/client.log"

in_client ping -c 3 -i 0.2 -W 2 "$NET_IP" >"$BED_DIR/ping" || die "ping through the tunnel: $(cat "$BED_DIR/ping")"
in_client curl -s --max-time 30 -o "$BED_DIR/blob" "http://$NET_IP:8080/blob" || die "download through the tunnel"
cmp -s "$BED_DIR/blob" "$BED_DIR/www/blob" || die "downloaded bytes differ"

# A device left at MTU 1500: larger packets are still dropped, and the
# first drop of the session says how to fix it, once.
in_client ip link set "$EXIT_TUN" mtu 1500
for _ in 1 2 3; do in_client ping -c 1 -W 1 -s 1400 "$NET_IP" >/dev/null 2>&1 && die "a 1428-byte packet went through"; done
warning="dropped a packet larger than the tunnel MTU of 1280 bytes; set the device's MTU to 1280"
expect_eq 1 "$(count_lines "$BED_DIR/client.log" "$warning")" "oversize warnings"
in_client ip link set "$EXIT_TUN" mtu 1280
in_client ping -c 1 -W 2 "$NET_IP" >/dev/null || die "ping after the MTU was set back"

grep -q '^transport=h2 setup_ms=[0-9]*$' "$BED_DIR/client.log" || die "transport line: $(cat "$BED_DIR/client.log")"
if grep -E '10\.77|198\.18|fd77|token|Bearer' "$BED_DIR/client.log"; then die "status lines carry identifiers"; fi

# A new token on the exit: the running session is revoked and the client's
# old token is refused; once the client's profile has the new one, it is
# admitted again.
old=$(grep -o '"token": "[^"]*"' "$dep/server.json" | head -1 | cut -d'"' -f4)
new=$("$MARLEVO_BIN" token)
sed -i "s/$old/$new/" "$dep/server.json"
online_before=$(count_lines "$BED_DIR/client.log" '^state=online')
kill -HUP "$EXIT_PID"
wait_for 5 "reload" grep -q "server profile reloaded" "$BED_DIR/exit.log"
wait_for 10 "session revoked" bash -c "grep -c '^state=' '$BED_DIR/client.log' | grep -qv '^$(count_lines "$BED_DIR/client.log" '^state=')\$'"
in_client ping -c 1 -W 1 "$NET_IP" >/dev/null 2>&1 && die "ping still works with a revoked token"
sed -i "s/$old/$new/" "$dep/client.json"
kill -HUP "$CLIENT_PID"
wait_for 20 "client online with the new token" \
  bash -c "[[ \$(grep -c '^state=online' '$BED_DIR/client.log') -gt $online_before ]]"
in_client ping -c 2 -i 0.2 -W 2 "$NET_IP" >/dev/null || die "ping with the new token"

kill -TERM "$CLIENT_PID"
wait "$CLIENT_PID"
expect_eq 0 $? "client exit status after SIGTERM"
in_client ip link show "$EXIT_TUN" >/dev/null 2>&1 && die "client TUN still there"
true
