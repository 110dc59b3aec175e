# The client on a route chosen by select-server (`-auto-server`): a route
# selection would not allow ends it at once; a good exit brings it online;
# an exit that refuses the credential ends it with status 89 ("automatic
# route blocked", and "profile_rejected=true" under -status); one that
# answers 503 (its one lease taken) or does not answer within the budget
# ends it with 88 ("automatic route unavailable").
source "$(dirname "$0")/lib.sh"
bed_up

ID=6ba7b810-9dad-11d1-80b4-00c04fd430c8
dep=$BED_DIR/dep
make_deployment "$dep" -dial-address "$EXIT_LINK_IP:$EXIT_PORT"
start_exit "$dep/server.json"

# run_auto NAME PROFILE [flags...]: a client that must end by itself; sets
# $status and leaves its standard error in $BED_DIR/NAME.err.
run_auto() {
  local name=$1 profile=$2; shift 2
  timeout 40 ip netns exec "$CLIENT_NS" "$MARLEVO_BIN" client -config "$profile" -status "$@" 2>"$BED_DIR/$name.err"
  status=$?
}

# Not a candidate selection allows: refused before any device exists.
cp "$dep/client.json" "$dep/other.json"
edit_json "$dep/other.json" "p['interface'] = 'mar7'"
run_auto not-allowed "$dep/other.json" -auto-server not-a-uuid
expect_eq 89 $status "a route that is not allowed: exit status"
expect_eq "automatic route blocked" "$(cat "$BED_DIR/not-allowed.err")" "a route that is not allowed"
in_client ip link show mar7 >/dev/null 2>&1 && die "a refused route left a TUN device behind"

# A good exit: online, and a signal ends the run cleanly.
start_client "$dep/client.json" -auto-server "$ID" -auto-budget 20s
wait_for 20 "automatic start online" grep -q '^state=online$' "$BED_DIR/client.log"
in_client ping -c 2 -i 0.2 -W 2 "$NET_IP" >/dev/null || die "ping through the automatic route"
kill -TERM "$CLIENT_PID"
wait "$CLIENT_PID"
expect_eq 0 $? "automatic client after SIGTERM"

# A refused credential: blocked for good, 89.
cp "$dep/client.json" "$dep/refused.json"
edit_json "$dep/refused.json" "p['token'] = '$("$MARLEVO_BIN" token)'; p['interface'] = 'mar8'"
run_auto refused "$dep/refused.json" -auto-server "$ID"
expect_eq 89 $status "refused credential: exit status"
tr '\n' ' ' <"$BED_DIR/refused.err" |
  grep -q 'profile_rejected=true state=blocked failure=admission automatic route blocked $' ||
  die "refused credential lines: $(cat "$BED_DIR/refused.err")"

# No answer within the budget: 88.
in_exit nft -f - <<'NFT' || die "nft drop"
table inet autostart_e2e {
  chain input { type filter hook input priority 0; tcp dport 8443 drop; }
}
NFT
run_auto silent "$dep/other.json" -auto-server "$ID" -auto-budget 1s
expect_eq 88 $status "an exit that does not answer: exit status"
grep -q '^auto_start=retryable$' "$BED_DIR/silent.err" || die "silent exit lines: $(cat "$BED_DIR/silent.err")"
expect_eq "automatic route unavailable" "$(tail -1 "$BED_DIR/silent.err")" "an exit that does not answer"
in_exit nft delete table inet autostart_e2e

# A leasing exit with one address to lease: while another client holds it,
# the exit answers 503 and the automatic start gives up with 88.
kill -TERM "$EXIT_PID"
wait "$EXIT_PID"
in_exit nft delete table ip marlevo_e2e
# A pool of its own, clear of the addresses the kernel still tracks from above.
edit_json "$dep/server.json" "p['lease_pool'] = '10.77.0.4/30'"
start_exit "$dep/server.json" -diagnostics
cp "$dep/client.json" "$dep/holder.json"
edit_json "$dep/holder.json" "p['dynamic_address'] = True; p['addresses'] = ['10.88.0.5']"
spawn holder "$CLIENT_NS" "$MARLEVO_BIN" client -config "$dep/holder.json" -status
wait_for 20 "the lease holder online" grep -q '^state=online$' "$BED_DIR/holder.log"
cp "$dep/holder.json" "$dep/second.json"
edit_json "$dep/second.json" "p['interface'] = 'mar9'"
run_auto busy "$dep/second.json" -auto-server "$ID"
expect_eq 88 $status "an exit out of leases: exit status"
grep -q '^auto_start=retryable$' "$BED_DIR/busy.err" || die "busy exit lines: $(cat "$BED_DIR/busy.err")"
expect_eq "automatic route unavailable" "$(tail -1 "$BED_DIR/busy.err")" "an exit out of leases"
grep -q '"event":"admission_rejected".*"reason":"address_pool_full"' "$BED_DIR/exit.log" ||
  die "the exit recorded no refusal for its full pool: $(cat "$BED_DIR/exit.log")"
