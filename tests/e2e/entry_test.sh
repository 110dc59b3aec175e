# The entry relay in a fourth namespace between client and exit: the client
# reaches the exit only through `marlevo entry` with -via, over HTTP/2 and
# over CONNECT-IP, TLS still authenticating the exit (a client that trusts
# another exit is refused through the relay too), and ECH still hiding the
# exit's name from the relay's links.
#
#   client ns  ce0 203.0.113.130/26 ---- en0 203.0.113.129/26  entry ns
#   entry ns   en1 203.0.113.193/26 ---- ee0 203.0.113.194/26  exit ns
#
# The entry namespace does not forward IP, and the exit drops what comes to
# its port straight from the client, so every byte of a tunnel is relayed.
source "$(dirname "$0")/lib.sh"
bed_up

ENTRY_NS=$BED_ID-entry
ENTRY_IP=203.0.113.129
ENTRY_UP_IP=203.0.113.193
EXIT_ENTRY_IP=203.0.113.194
in_entry() { in_ns "$ENTRY_NS" "$@"; }
add_ns "$ENTRY_NS"
link "$CLIENT_NS" ce0 203.0.113.130 "$ENTRY_NS" en0 "$ENTRY_IP" "$BED_BITS"
link "$ENTRY_NS" en1 "$ENTRY_UP_IP" "$EXIT_NS" ee0 "$EXIT_ENTRY_IP" "$BED_BITS"
in_exit nft -f - <<NFT || die "nft direct drop"
table inet marlevo_direct {
  counter direct {}
  chain in { type filter hook input priority 0; ip saddr $CLIENT_LINK_IP th dport $EXIT_PORT counter name "direct" drop; }
}
NFT

spawn entry "$ENTRY_NS" "$MARLEVO_BIN" entry -listen "$ENTRY_IP:$EXIT_PORT" -upstream "$EXIT_ENTRY_IP:$EXIT_PORT" -udp
ENTRY_PID=$SPAWNED
wait_for 10 "entry listener" in_entry bash -c "ss -Hltn | grep -q '$ENTRY_IP:$EXIT_PORT'"
in_entry ss -Hlun | grep -q "$ENTRY_IP:$EXIT_PORT" || die "the entry does not listen on UDP $ENTRY_IP:$EXIT_PORT"
start_web
VIA=$ENTRY_IP:$EXIT_PORT

stop_pid() { kill -TERM "$1"; wait "$1"; }
# tunnel_works CARRIER: the client went online over CARRIER and carries a
# ping and a download.
tunnel_works() {
  local log_=$BED_DIR/client.log
  wait_for 20 "client online through the entry ($1)" grep -q '^state=online' "$log_"
  grep -q "^transport=$1 setup_ms=[0-9]*$" "$log_" || die "transport line ($1): $(cat "$log_")"
  in_client ping -c 3 -i 0.2 -W 2 "$NET_IP" >/dev/null || die "ping through the entry ($1)"
  in_client curl -s --max-time 30 -o "$BED_DIR/blob" "http://$NET_IP:8080/blob" || die "download through the entry ($1)"
  cmp -s "$BED_DIR/blob" "$BED_DIR/www/blob" || die "downloaded bytes differ ($1)"
  rm -f "$BED_DIR/blob"
}
restart_exit() {  # restart_exit PROFILE
  if [[ -n ${EXIT_PID:-} ]]; then
    stop_pid "$EXIT_PID"
    in_exit nft delete table ip marlevo_e2e
  fi
  # Only the entry reaches the exit's listener now.
  EXIT_REACH=$ENTRY_IP start_exit "$1"
}
# --- HTTP/2 through the entry ------------------------------------------------
dep=$BED_DIR/dep
make_deployment "$dep"
restart_exit "$dep/server.json"
start_client "$dep/client.json" -via "$VIA"
tunnel_works h2
# TLS is end to end: a client that trusts another exit's certificate is
# refused through the relay.
other=$BED_DIR/other
make_deployment "$other"
cp "$dep/client.json" "$dep/foreign.json"
edit_json "$dep/foreign.json" "p['trust_file'] = '$other/exit.pem'; p['interface'] = 'mar9'"
in_client "$MARLEVO_BIN" client -config "$dep/foreign.json" -via "$VIA" -once 2>"$BED_DIR/foreign.err"
expect_eq 1 $? "-once with a foreign trust through the entry: exit status"
grep -q 'certificate verification failed' "$BED_DIR/foreign.err" || die "foreign trust through the entry: $(cat "$BED_DIR/foreign.err")"
stop_pid "$CLIENT_PID"
expect_eq 0 $? "h2 client exit status"

# --- CONNECT-IP through the entry ---------------------------------------------
dep3=$BED_DIR/dep3
make_deployment "$dep3" -transport h3 -dial-address "$EXIT_LINK_IP:$EXIT_PORT"
restart_exit "$dep3/server.json"
mv "$BED_DIR/client.log" "$BED_DIR/client-h2.log"
start_client "$dep3/client.json" -via "$VIA"
tunnel_works h3
stop_pid "$CLIENT_PID"
expect_eq 0 $? "h3 client exit status"

# --- ECH through the entry ------------------------------------------------------
# What crosses the entry's client-side link carries the public name in the
# outer hello and never the exit's own name.
ech=$BED_DIR/ech
make_deployment "$ech" -host vpn.example.com -public-name front.example.com -dial-address "$EXIT_LINK_IP:$EXIT_PORT"
restart_exit "$ech/server.json"
spawn capture "$ENTRY_NS" python3 -c '
import socket, sys
s = socket.socket(socket.AF_PACKET, socket.SOCK_RAW, socket.ntohs(3))
s.bind(("en0", 0))
out = open(sys.argv[1], "wb", buffering=0)
while True:
    out.write(s.recv(65535))
' "$BED_DIR/en0.bytes"
CAPTURE_PID=$SPAWNED
sleep 0.3
mv "$BED_DIR/client.log" "$BED_DIR/client-h3.log"
start_client "$ech/client.json" -via "$VIA"
tunnel_works h2
kill -TERM "$CAPTURE_PID"
grep -aq 'front.example.com' "$BED_DIR/en0.bytes" || die "no outer hello with the public name on the entry's link"
grep -aq 'vpn.example.com' "$BED_DIR/en0.bytes" && die "the exit's name crossed the entry's link in the clear"
stop_pid "$CLIENT_PID"

expect_eq 0 "$(in_exit nft list counter inet marlevo_direct direct | grep -o 'packets [0-9]*' | grep -o '[0-9]*$')" \
  "packets straight from the client to the exit port"
stop_pid "$ENTRY_PID"
expect_eq 0 $? "entry exit status after SIGTERM"
