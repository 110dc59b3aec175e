# ECH profiles from `marlevo init -public-name`: the client's tunnel is
# admitted only behind Encrypted Client Hello, while a plain TLS client sees
# the public site, with the public name's certificate for the outer hello.
source "$(dirname "$0")/lib.sh"
bed_up

dep=$BED_DIR/dep
make_deployment "$dep" -host vpn.example.com -public-name front.example.com -dial-address "$EXIT_LINK_IP:$EXIT_PORT"
grep -q '"require_ech": true' "$dep/client.json" || die "client profile lacks require_ech"
start_exit "$dep/server.json"
start_web
start_client "$dep/client.json"
wait_for 20 "client online behind ECH" grep -q '^state=online' "$BED_DIR/client.log"
in_client ping -c 2 -i 0.2 -W 2 "$NET_IP" >/dev/null || die "ping through the ECH tunnel"

# Without ECH the tunnel path is the public site's 404, over a connection
# answered with the exit's own certificate for its own name.
code=$(in_client curl -sk --max-time 5 --http2 -o /dev/null -w '%{http_code}' \
  --resolve "vpn.example.com:$EXIT_PORT:$EXIT_LINK_IP" -X POST -H 'Content-Type: application/octet-stream' \
  "https://vpn.example.com:$EXIT_PORT/v1/stream")
expect_eq 404 "$code" "tunnel request without ECH"
subject=$(in_client bash -c "openssl s_client -connect $EXIT_LINK_IP:$EXIT_PORT -servername front.example.com </dev/null 2>/dev/null | openssl x509 -noout -subject")
[[ $subject == *front.example.com* ]] || die "outer certificate: $subject"

# A client holding an ECH configuration the exit never had (another
# deployment's) is told the exit rejected ECH, not that a certificate failed.
stale=$BED_DIR/stale
make_deployment "$stale" -host vpn.example.com -public-name front.example.com -dial-address "$EXIT_LINK_IP:$EXIT_PORT"
other=$(grep -o '"ech_config_list": "[^"]*"' "$stale/client.json" | cut -d'"' -f4)
cp -p "$dep/client.json" "$dep/stale-client.json"
edit_json "$dep/stale-client.json" "p['ech_config_list'] = '$other'"
kill -TERM "$CLIENT_PID"
wait "$CLIENT_PID"
spawn stale-client "$CLIENT_NS" "$MARLEVO_BIN" client -config "$dep/stale-client.json" -status
wait_for 20 "the stale client's failure line" grep -q '^failure=' "$BED_DIR/stale-client.log"
expect_eq "failure=ech" "$(grep -m1 '^failure=' "$BED_DIR/stale-client.log")" "stale ECH configuration"
