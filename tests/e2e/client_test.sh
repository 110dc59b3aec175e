# The client as a user runs it: it redials at once on SIGHUP, reports backoff
# while the exit is gone and comes back by itself, takes an edited token at
# the next dial, leaves no TUN behind when -once is refused, and keeps its
# applications on their profile address behind a leasing exit.
source "$(dirname "$0")/lib.sh"
bed_up

dep=$BED_DIR/dep
make_deployment "$dep"
start_exit "$dep/server.json"
start_web
start_client "$dep/client.json"
log_=$BED_DIR/client.log
wait_for 20 "client online" grep -q '^state=online' "$log_"
in_client ping -c 2 -i 0.2 -W 2 "$NET_IP" >/dev/null || die "ping through the tunnel"

states() { count_lines "$log_" "^state=$1\$"; }

# SIGHUP drops the session and dials again at once.
dialing=$(states dialing) online=$(states online)
kill -HUP "$CLIENT_PID"
wait_for 3 "redial after SIGHUP" bash -c "[[ \$(grep -c '^state=online$' '$log_') -gt $online ]]"
((dialing + 1 == $(states dialing))) || die "SIGHUP did not dial exactly once: $(cat "$log_")"

# The exit goes away: backoff; it comes back: online without any help.
kill -KILL "$EXIT_PID"
wait "$EXIT_PID" 2>/dev/null
wait_for 10 "backoff" grep -q '^state=backoff$' "$log_"
grep -q '^failure=connection$' "$log_" || die "no failure class with backoff: $(cat "$log_")"
online=$(states online)
sleep 2
in_exit nft delete table ip marlevo_e2e
start_exit "$dep/server.json"
wait_for 30 "online again" bash -c "[[ \$(grep -c '^state=online$' '$log_') -gt $online ]]"
in_client ping -c 2 -i 0.2 -W 2 "$NET_IP" >/dev/null || die "ping after the exit came back"

# A token the exit does not know, edited in: refused at the next dial, and
# blocked until a wake; the right one back: online.
good=$(python3 -c "import json; print(json.load(open('$dep/client.json'))['token'])")
edit_json "$dep/client.json" "p['token'] = '$("$MARLEVO_BIN" token)'"
kill -HUP "$CLIENT_PID"
wait_for 5 "refusal" grep -q '^profile_rejected=true$' "$log_"
tail -3 "$log_" | tr '\n' ' ' | grep -q 'profile_rejected=true state=blocked failure=admission' ||
  die "refusal lines: $(tail -3 "$log_")"
online=$(states online)
edit_json "$dep/client.json" "p['token'] = '$good'"
sleep 1
((online == $(states online))) || die "dialled again without a wake"
kill -HUP "$CLIENT_PID"
wait_for 5 "online with the good token" bash -c "[[ \$(grep -c '^state=online$' '$log_') -gt $online ]]"
if grep -E '10\.77|198\.18|fd77|Bearer|'"$good" "$log_"; then die "status lines carry identifiers"; fi

# -once with a refused credential: status 1, and its TUN never appears.
cp "$dep/client.json" "$dep/once.json"
edit_json "$dep/once.json" "p['token'] = '$("$MARLEVO_BIN" token)'; p['interface'] = 'mar9'"
in_client "$MARLEVO_BIN" client -config "$dep/once.json" -once -status 2>"$BED_DIR/once.err"
expect_eq 1 $? "-once refused: exit status"
grep -q 'admission denied' "$BED_DIR/once.err" || die "-once refused: $(cat "$BED_DIR/once.err")"
in_client ip link show mar9 >/dev/null 2>&1 && die "-once left a TUN device behind"

kill -TERM "$CLIENT_PID"
wait "$CLIENT_PID"
expect_eq 0 $? "client exit status after SIGTERM"
in_client ip link show "$EXIT_TUN" >/dev/null 2>&1 && die "client TUN still there"

# A leasing exit: the client's applications keep their profile address
# 10.88.0.5 while the exit sees the lease, which the client records.
kill -TERM "$EXIT_PID"
wait "$EXIT_PID"
in_exit nft delete table ip marlevo_e2e
edit_json "$dep/server.json" "p['lease_pool'] = '10.77.0.0/24'"
start_exit "$dep/server.json"
cp "$dep/client.json" "$dep/dynamic.json"
edit_json "$dep/dynamic.json" "p['dynamic_address'] = True; p['addresses'] = ['10.88.0.5']"
spawn dynamic "$CLIENT_NS" "$MARLEVO_BIN" client -config "$dep/dynamic.json" -status
wait_for 10 "client TUN" in_client ip link show "$EXIT_TUN"
in_client ip addr add 10.88.0.5/24 dev "$EXIT_TUN"
in_client ip link set "$EXIT_TUN" mtu 1280 up
in_client ip route add "$NET_IP/32" dev "$EXIT_TUN"
wait_for 20 "leased client online" grep -q '^state=online$' "$BED_DIR/dynamic.log"
in_client ping -c 3 -i 0.2 -W 2 -I 10.88.0.5 "$NET_IP" >/dev/null || die "ping from the profile address"
in_client curl -s --max-time 30 --interface 10.88.0.5 -o "$BED_DIR/blob" "http://$NET_IP:8080/blob" ||
  die "download from the profile address"
cmp -s "$BED_DIR/blob" "$BED_DIR/www/blob" || die "downloaded bytes differ"
lease=$(cat "$dep/last-v2-address")
[[ $lease =~ ^10\.77\.0\.[0-9]+$ && $lease != 10.77.0.1 ]] || die "recorded lease '$lease'"
# The exit routes the lease, not the profile address.
in_exit ping -c 1 -W 2 "$lease" >/dev/null || die "the exit cannot reach the lease $lease"
ls -a "$dep" | grep -q '^\.last-lease-' && die "temporary lease files left behind"
true
