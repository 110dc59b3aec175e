# CONNECT-IP over HTTP/3 with the profiles of `marlevo init -transport h3`:
# ping (full MTU, IPv6) and a download over QUIC alone; an exit refusal that
# "h3-h2" does not retry over HTTP/2; the connection limit and the watchdog
# of idle QUIC connections, seen by a plain HTTP/3 client (gtlsclient); the
# fall-back to HTTP/2 while UDP to the exit is dropped; ECH over HTTP/3.
source "$(dirname "$0")/lib.sh"
bed_up
command -v gtlsclient >/dev/null || die "gtlsclient (ngtcp2-client) is missing"

dep=$BED_DIR/dep
make_deployment "$dep" -transport h3 -dial-address "$EXIT_LINK_IP:$EXIT_PORT"
grep -q '"enable_h3": true' "$dep/server.json" || die "server profile lacks enable_h3"
edit_json "$dep/server.json" "p['max_connections'] = 2"

# Counters of the client namespace's packets to the exit port: UDP datagrams
# and TCP connection attempts, so a test can tell which carrier was tried.
count_carriers() {
  in_client nft delete table inet marlevo_carriers 2>/dev/null
  in_client nft -f - <<NFT || die "nft counters"
table inet marlevo_carriers {
  counter udp_out {}
  counter tcp_syn {}
  chain out {
    type filter hook output priority 0;
    ip daddr $EXIT_LINK_IP udp dport $EXIT_PORT counter name "udp_out"
    ip daddr $EXIT_LINK_IP tcp dport $EXIT_PORT tcp flags & (syn | ack) == syn counter name "tcp_syn"
  }
}
NFT
}
counted() { in_client nft list counter inet marlevo_carriers "$1" | grep -o 'packets [0-9]*' | grep -o '[0-9]*$'; }
udp_seen() { (($(counted udp_out) > 0)); }
# The path loses UDP to the exit port: dropped as it arrives at the exit (a
# drop in the client's own output hook would fail its sends with EPERM).
drop_udp() {
  in_exit nft -f - <<NFT || die "nft drop"
table inet marlevo_drop {
  chain in { type filter hook input priority 0; ip daddr $EXIT_LINK_IP udp dport $EXIT_PORT drop; }
}
NFT
}
# h3_get NAME [gtlsclient flags]: GET / over HTTP/3 from the client namespace;
# the body lands in $BED_DIR/NAME/index.html.
h3_get() {
  local name=$1; shift
  mkdir -p "$BED_DIR/$name"
  in_client timeout 15 gtlsclient --quiet --exit-on-all-streams-close --download="$BED_DIR/$name" "$@" \
    "$EXIT_LINK_IP" "$EXIT_PORT" "https://$EXIT_LINK_IP:$EXIT_PORT/" >"$BED_DIR/$name.log" 2>&1
}
h3_got_site() { grep -qs '404 page not found' "$BED_DIR/$1/index.html"; }

start_exit "$dep/server.json"
start_web

# --- a: an "h3" client carries ping and a download over QUIC alone ---------
count_carriers
start_client "$dep/client.json"
log_=$BED_DIR/client.log
wait_for 20 "client online over HTTP/3" grep -q '^state=online' "$log_"
grep -q '^transport=h3 setup_ms=[0-9]*$' "$log_" || die "transport line: $(cat "$log_")"
in_client ping -c 3 -i 0.2 -W 2 "$NET_IP" >"$BED_DIR/ping" || die "ping over CONNECT-IP: $(cat "$BED_DIR/ping")"
# 1280-byte packets, the whole tunnel MTU, fit one QUIC datagram.
in_client ping -c 2 -i 0.2 -W 2 -M do -s 1252 "$NET_IP" >/dev/null || die "1280-byte ping over CONNECT-IP"
in_client ping -6 -c 2 -i 0.2 -W 2 fd77:77::1 >/dev/null || die "IPv6 ping over CONNECT-IP"
in_client curl -s --max-time 30 -o "$BED_DIR/blob" "http://$NET_IP:8080/blob" || die "download over CONNECT-IP"
cmp -s "$BED_DIR/blob" "$BED_DIR/www/blob" || die "downloaded bytes differ"
udp_seen || die "no UDP to the exit"
expect_eq 0 "$(counted tcp_syn)" "TCP connections of an h3 client"
if grep -E '10\.77|198\.18|fd77|token|Bearer' "$log_"; then die "status lines carry identifiers"; fi

# --- c: under "h3-h2" a refusal over HTTP/3 is the answer -------------------
cp "$dep/client.json" "$dep/refused.json"
edit_json "$dep/refused.json" "p['transport'] = 'h3-h2'; p['token'] = '$("$MARLEVO_BIN" token)'; p['interface'] = 'mar9'"
count_carriers
in_client "$MARLEVO_BIN" client -config "$dep/refused.json" -once -status 2>"$BED_DIR/refused.err"
expect_eq 1 $? "-once refused over HTTP/3: exit status"
grep -q 'admission denied' "$BED_DIR/refused.err" || die "-once refused over HTTP/3: $(cat "$BED_DIR/refused.err")"
udp_seen || die "the refused client sent no UDP"
expect_eq 0 "$(counted tcp_syn)" "HTTP/2 attempts after a refusal over HTTP/3"
in_client ip link show mar9 >/dev/null 2>&1 && die "-once left a TUN device behind"

# --- d: connection limit 2 and the watchdog ----------------------------------
# With the session's connection and an idle one, a third QUIC connection is
# served: the idle one, which carries no session, gives way (CONNECTION_REFUSED)
# and the session's connection is kept. A second idle connection is closed
# (application code 0x100) at its first 30 s tick; the session's connection is
# not, and the slot is free again.
h3_get control || die "plain HTTP/3 GET beside the session: $(cat "$BED_DIR/control.log")"
h3_got_site control || die "plain HTTP/3 GET: no public site"
sleep 1  # the GET's connection drains on the exit
states_before=$(count_lines "$log_" '^state=')
spawn idle "$CLIENT_NS" gtlsclient --no-quic-dump --no-http-dump --timeout=60s "$EXIT_LINK_IP" "$EXIT_PORT"
wait_for 10 "idle QUIC connection" grep -q 'QUIC handshake has completed' "$BED_DIR/idle.log"
h3_get third --timeout=4s || die "a third QUIC connection beside an idle one: $(cat "$BED_DIR/third.log")"
h3_got_site third || die "a third QUIC connection was not served in place of the idle one"
wait_for 5 "the idle connection giving way" grep -Eq 'CONNECTION_CLOSE\(0x1c\) error_code=[^ ]*\(0x2\)' "$BED_DIR/idle.log"
in_client ping -c 2 -i 0.2 -W 2 "$NET_IP" >/dev/null || die "ping after the idle connection gave way"
sleep 1
spawn idle2 "$CLIENT_NS" gtlsclient --no-quic-dump --no-http-dump --timeout=60s "$EXIT_LINK_IP" "$EXIT_PORT"
IDLE_PID=$SPAWNED
wait_for 10 "second idle QUIC connection" grep -q 'QUIC handshake has completed' "$BED_DIR/idle2.log"
idle_since=$SECONDS
for _ in $(seq 450); do kill -0 "$IDLE_PID" 2>/dev/null || break; sleep 0.1; done
kill -0 "$IDLE_PID" 2>/dev/null && die "the idle QUIC connection is still open after $((SECONDS - idle_since)) s"
idle_for=$((SECONDS - idle_since))
((idle_for >= 25 && idle_for <= 40)) || die "idle QUIC connection closed after ${idle_for} s, want the 30 s tick"
grep -Eq 'frm rx .*CONNECTION_CLOSE\(0x1d\) error_code=[^ ]*\(0x100\)' "$BED_DIR/idle2.log" ||
  die "idle connection not closed by the exit with 0x100: $(grep -i close "$BED_DIR/idle2.log" | tail -3)"
expect_eq "$states_before" "$(count_lines "$log_" '^state=')" "state lines of the session while the watchdog ran"
in_client ping -c 2 -i 0.2 -W 2 "$NET_IP" >/dev/null || die "ping after the watchdog tick"
h3_get after || die "GET after the idle connection closed: $(cat "$BED_DIR/after.log")"
h3_got_site after || die "the slot of the closed connection was not given back"

kill -TERM "$CLIENT_PID"
wait "$CLIENT_PID"
expect_eq 0 $? "h3 client exit status after SIGTERM"
in_client ip link show "$EXIT_TUN" >/dev/null 2>&1 && die "client TUN still there"

# --- b: "h3-h2" falls back to HTTP/2 while UDP is dropped -------------------
# UDP goes out first; HTTP/2 starts only once the QUIC handshake has timed
# out; after SIGHUP with UDP back, the next dial is HTTP/3 again.
cp "$dep/client.json" "$dep/dual.json"
edit_json "$dep/dual.json" "p['transport'] = 'h3-h2'"
count_carriers
drop_udp
mv "$log_" "$BED_DIR/client-h3.log"
start_client "$dep/dual.json"
wait_for 5 "first UDP datagram" udp_seen
expect_eq 0 "$(counted tcp_syn)" "TCP connections while HTTP/3 is tried"
wait_for 20 "client online over HTTP/2" grep -q '^state=online' "$log_"
setup=$(grep -o '^transport=h2 setup_ms=[0-9]*$' "$log_" | grep -o '[0-9]*$') || die "transport line: $(cat "$log_")"
((setup >= 4000)) || die "fell back after ${setup} ms, before the QUIC handshake timed out"
(($(counted tcp_syn) > 0)) || die "no TCP connection after the fall-back"
in_client ping -c 2 -i 0.2 -W 2 "$NET_IP" >/dev/null || die "ping over the HTTP/2 fall-back"
in_exit nft delete table inet marlevo_drop
kill -HUP "$CLIENT_PID"
wait_for 10 "redial over HTTP/3" grep -q '^transport=h3 ' "$log_"
in_client ping -c 2 -i 0.2 -W 2 "$NET_IP" >/dev/null || die "ping after the redial over HTTP/3"
kill -TERM "$CLIENT_PID"
wait "$CLIENT_PID"
expect_eq 0 $? "h3-h2 client exit status after SIGTERM"

# --- e: ECH over HTTP/3 -------------------------------------------------------
# The client requires ECH and goes online over HTTP/3; a client without ECH
# gets the public site's 404 for its CONNECT-IP request.
kill -TERM "$EXIT_PID"
wait "$EXIT_PID"
in_exit nft delete table ip marlevo_e2e
ech=$BED_DIR/ech
make_deployment "$ech" -transport h3 -host vpn.example.com -public-name front.example.com \
  -dial-address "$EXIT_LINK_IP:$EXIT_PORT"
grep -q '"require_ech": true' "$ech/client.json" || die "client profile lacks require_ech"
start_exit "$ech/server.json"
mv "$log_" "$BED_DIR/client-dual.log"
start_client "$ech/client.json"
wait_for 20 "client online over HTTP/3 behind ECH" grep -q '^state=online' "$log_"
grep -q '^transport=h3 setup_ms=[0-9]*$' "$log_" || die "transport line behind ECH: $(cat "$log_")"
in_client ping -c 2 -i 0.2 -W 2 "$NET_IP" >/dev/null || die "ping over CONNECT-IP behind ECH"
cp "$ech/client.json" "$ech/plain.json"
edit_json "$ech/plain.json" "del p['require_ech']; del p['ech_config_list']; p['interface'] = 'mar9'"
in_client "$MARLEVO_BIN" client -config "$ech/plain.json" -once 2>"$BED_DIR/plain.err"
expect_eq 1 $? "-once without ECH: exit status"
grep -q 'admission denied (HTTP 404)' "$BED_DIR/plain.err" || die "-once without ECH: $(cat "$BED_DIR/plain.err")"
true
