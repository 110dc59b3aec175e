# The issuance API of a running exit, with curl (and, for HTTP/3, the
# tests' h3request) as the outside clients: the local socket issues and
# revokes, a client started from an issued bundle goes online and its
# session ends on revocation, /v1/enroll issues within its quota over HTTP/2
# and HTTP/3, /v1/admin/peers guards and issues UUID credentials, and the
# socket's lifecycle: a second server on the path is refused, a socket left
# by a killed exit is replaced, a socket of another user is never touched.
source "$(dirname "$0")/lib.sh"
H3REQUEST=${MARLEVO_H3REQUEST:-$(dirname "$MARLEVO_BIN")/tests/h3request}
[[ -x $H3REQUEST ]] || die "h3request is missing at $H3REQUEST (build the tests)"
bed_up

dep=$BED_DIR/dep
sock=$dep/issuer.sock
origin=https://$EXIT_LINK_IP:$EXIT_PORT
make_deployment "$dep" -transport h3-h2 -dial-address "$EXIT_LINK_IP:$EXIT_PORT"
edit_json "$dep/server.json" "p['issuance'] = {'subnet': '10.77.0.0/24', 'origin': '$origin',
  'dial_address': '$EXIT_LINK_IP:$EXIT_PORT', 'socket': '$sock', 'public_limit': 2}"
secret=$(python3 -c 'import base64, secrets; print(base64.urlsafe_b64encode(secrets.token_bytes(48)).decode())')
(umask 077 && printf '%s\n' "$secret" >"$dep/management.token")
start_exit "$dep/server.json" -diagnostics
wait_for 10 "issuer socket" test -S "$sock"
start_web

# call CURL_ARGS...: one request; $STATUS, the headers in $BED_DIR/r.h and
# the body in $BED_DIR/r.
call() { STATUS=$(curl -s --max-time 10 -o "$BED_DIR/r" -D "$BED_DIR/r.h" -w '%{http_code}' "$@"); }
on_socket() { call --unix-socket "$sock" "$@"; }
over_h2() { in_client curl -s --http2 --max-time 10 --cacert "$dep/exit.pem" -o "$BED_DIR/r" -D "$BED_DIR/r.h" \
  -w '%{http_code} %{http_version}' "$@"; }
header() { grep -i "^$1:" "$BED_DIR/r.h" | head -1 | cut -d' ' -f2- | tr -d '\r'; }
code() { python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["error"])' "$BED_DIR/r" 2>/dev/null; }
expect_error() {  # expect_error STATUS CODE WHAT
  expect_eq "$1" "$STATUS" "$3: status"
  expect_eq "$2" "$(code)" "$3: code"
  expect_eq no-store "$(header Cache-Control)" "$3: Cache-Control"
}
created_records() { count_lines "$BED_DIR/exit.log" "\"event\":\"issued_peer_created\",\"reason\":\"$1\""; }

# --- the local socket --------------------------------------------------------
[[ $(stat -c %a "$sock") == 600 ]] || die "socket mode $(stat -c %a "$sock")"
tok=$("$MARLEVO_BIN" token)
on_socket -X POST -H "Authorization: Bearer $tok" http://x/v1/peers
expect_eq 200 "$STATUS" "issue on the socket"
id=$(header Marlevo-Peer-ID)
[[ $id =~ ^[0-9a-f]{64}$ ]] || die "Marlevo-Peer-ID: '$id'"
expect_eq application/json "$(header Content-Type)" "bundle type"
cp "$BED_DIR/r" "$BED_DIR/bundle.json"
on_socket -X POST -H "Authorization: Bearer $tok" http://x/v1/peers
expect_eq "200 $id" "$STATUS $(header Marlevo-Peer-ID)" "repeated issuance"
cmp -s "$BED_DIR/r" "$BED_DIR/bundle.json" || die "a repeated issuance answered another bundle"
expect_eq 1 "$(created_records subscription)" "one record for two requests"
on_socket -X POST -H "Authorization: Bearer $tok" --data-binary x http://x/v1/peers
expect_error 400 empty_body_required "a one-byte body"
on_socket http://x/v1/peers
expect_error 405 method "GET"
expect_eq POST "$(header Allow)" "Allow"

# A client started from that bundle goes online; revoking ends its session.
python3 - "$BED_DIR/bundle.json" "$BED_DIR/client" <<'PY' >"$BED_DIR/address" || die "bundle"
import json, os, sys
b = json.load(open(sys.argv[1])); out = sys.argv[2]
assert b["format"] == "marlevo-client-v1", b
p = b["profile"]
os.makedirs(out, mode=0o700)
for name, text in (("client.json", json.dumps(p, indent=2)), ("exit.pem", b["trust_pem"])):
    fd = os.open(os.path.join(out, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, text.encode()); os.close(fd)
print(p["addresses"][0])
PY
spawn client "$CLIENT_NS" "$MARLEVO_BIN" client -config "$BED_DIR/client/client.json" -status
wait_for 10 "client TUN" in_client ip link show "$EXIT_TUN"
in_client ip addr add "$(cat "$BED_DIR/address")/24" dev "$EXIT_TUN"
in_client ip link set "$EXIT_TUN" mtu 1280 up
in_client ip route add "$NET_IP/32" dev "$EXIT_TUN"
wait_for 20 "issued client online" grep -q '^state=online$' "$BED_DIR/client.log"
in_client ping -c 2 -i 0.2 -W 2 "$NET_IP" >/dev/null || die "ping with the issued credential"
on_socket -X DELETE "http://x/v1/peers/$id"
expect_eq 204 "$STATUS" "revoke"
wait_for 5 "session ended by the revocation" grep -q '"event":"session_close".*"reason":"credential_revoked"' \
  "$BED_DIR/exit.log"
wait_for 10 "client refused after revocation" grep -q '^state=blocked$' "$BED_DIR/client.log"
expect_eq 1 "$(count_lines "$BED_DIR/exit.log" '"event":"issued_peer_revoked"')" "revocation record"

# --- /v1/enroll over HTTP/2 and HTTP/3 ---------------------------------------
h3() {  # h3 PATH [h3request flags]: $STATUS, the headers in $BED_DIR/r.h, the body in $BED_DIR/r
  local path=$1; shift
  in_client "$H3REQUEST" "$EXIT_LINK_IP:$EXIT_PORT" "$path" --ca "$dep/exit.pem" "$@" >"$BED_DIR/h3.out" ||
    die "h3request: $(cat "$BED_DIR/h3.out")"
  STATUS=$(sed -n 's/^status //p' "$BED_DIR/h3.out")
  sed -n 's/^header //p' "$BED_DIR/h3.out" >"$BED_DIR/r.h"
  sed -n 's/^body //p' "$BED_DIR/h3.out" >"$BED_DIR/r"
}
got=$(over_h2 -X POST -H "Authorization: Bearer $("$MARLEVO_BIN" token)" "$origin/v1/enroll")
expect_eq "200 2" "$got" "enrollment over HTTP/2"
[[ $(header Marlevo-Peer-ID) =~ ^[0-9a-f]{64}$ ]] || die "enrollment without a record ID"
h3 /v1/enroll -H "Authorization: Bearer $("$MARLEVO_BIN" token)"
expect_eq 200 "$STATUS" "enrollment over HTTP/3"
[[ $(header marlevo-peer-id) =~ ^[0-9a-f]{64}$ ]] || die "HTTP/3 enrollment without a record ID"
got=$(over_h2 -X POST -H "Authorization: Bearer $("$MARLEVO_BIN" token)" "$origin/v1/enroll")
STATUS=${got% *}
expect_error 429 quota "HTTP/2 enrollment past the quota"
expect_eq 3600 "$(header Retry-After)" "Retry-After"
h3 /v1/enroll -H "Authorization: Bearer $("$MARLEVO_BIN" token)"
expect_error 429 quota "HTTP/3 enrollment past the quota"
expect_eq 3600 "$(header retry-after)" "HTTP/3 Retry-After"
got=$(over_h2 -X POST -H "Authorization: Bearer $tok" -H "Marlevo-Expires-At: 2030-01-01T00:00:00Z" "$origin/v1/enroll")
STATUS=${got% *}
expect_error 400 expiry "an expiry on the public endpoint"
expect_eq 2 "$(created_records installation)" "enrollment records"
grep -q '"event":"admission_rejected","reason":"issuance_quota","transport":"enrollment"' "$BED_DIR/exit.log" ||
  die "quota not reported"

# --- /v1/admin/peers ---------------------------------------------------------
admin() {  # admin CONTENT_TYPE BODY [curl args]
  local type=$1 body=$2; shift 2
  printf '%s' "$body" >"$BED_DIR/admin.json"
  got=$(over_h2 -X POST -H "Content-Type: $type" --data-binary "@$BED_DIR/admin.json" "$@" "$origin/v1/admin/peers")
  STATUS=${got% *}
}
good=(-H "Authorization: Bearer $secret")
wrong=${secret:0:63}$([[ ${secret: -1} == A ]] && echo B || echo A)
uuid=$(python3 -c 'import uuid; print(uuid.uuid4())')
admin application/json "{\"token\":\"$uuid\"}" -H "Authorization: Bearer $wrong"
expect_error 401 unauthorized "a wrong management bearer"
expect_eq 'Bearer realm="marlevo-management"' "$(header WWW-Authenticate)" "WWW-Authenticate"
admin text/plain "{\"token\":\"$uuid\"}" "${good[@]}"
expect_error 415 json_required "text/plain"
admin application/json "{\"token\":\"$(head -c 1988 /dev/zero | tr '\0' x)\"}" "${good[@]}"
expect_error 413 body_too_large "a 2000-byte body"
admin application/json "{\"token\":\"$uuid\",\"note\":\"x\"}" "${good[@]}"
expect_error 400 request "a second member"
admin application/json "{\"token\":\"$uuid\"}" "${good[@]}"
expect_eq 201 "$STATUS" "a new UUID"
uuid_id=$(header Marlevo-Peer-ID)
admin "application/json; charset=utf-8" "{\"token\":\"$uuid\"}" "${good[@]}"
expect_eq "200 $uuid_id" "$STATUS $(header Marlevo-Peer-ID)" "the same UUID again"
expect_eq 1 "$(created_records management)" "management records"

# --- the socket's lifecycle ---------------------------------------------------
# A second server whose socket is the same path, on its own state, port and
# device, stops at the socket.
dep2=$BED_DIR/dep2
make_deployment "$dep2"
edit_json "$dep2/server.json" "p['listen'] = ':8445'; p['interface'] = 'mar5'; p['issuance'] = {
  'subnet': '10.77.0.0/24', 'origin': 'https://$EXIT_LINK_IP:8445', 'dial_address': '$EXIT_LINK_IP:8445',
  'socket': '$sock', 'public_limit': 0}"
in_exit "$MARLEVO_BIN" server -config "$dep2/server.json" 2>"$BED_DIR/second.err"
expect_eq 1 $? "a second server on the socket"
grep -qx 'issuer socket already active' "$BED_DIR/second.err" || die "second server: $(cat "$BED_DIR/second.err")"
on_socket -X POST -H "Authorization: Bearer $tok" http://x/v1/peers
expect_error 410 retired "the first server still answers"

# A socket of another user is occupied, and stays.
mkdir -m 700 "$BED_DIR/other"
python3 -c 'import socket, sys; s = socket.socket(socket.AF_UNIX); s.bind(sys.argv[1])' "$BED_DIR/other/issuer.sock"
chown nobody "$BED_DIR/other/issuer.sock"
edit_json "$dep2/server.json" "p['issuance']['socket'] = '$BED_DIR/other/issuer.sock'"
in_exit "$MARLEVO_BIN" server -config "$dep2/server.json" 2>"$BED_DIR/other.err"
expect_eq 1 $? "a server on another user's socket"
grep -qx 'issuer socket path is occupied' "$BED_DIR/other.err" || die "other user's socket: $(cat "$BED_DIR/other.err")"
[[ -S $BED_DIR/other/issuer.sock && $(stat -c %U "$BED_DIR/other/issuer.sock") == nobody ]] ||
  die "another user's socket was touched"

# After kill -9 the socket stays behind; the next start replaces it. Without
# a public quota and a management token, both routes answer as the site.
kill -KILL "$EXIT_PID"
wait "$EXIT_PID" 2>/dev/null
[[ -S $sock ]] || die "kill -9 removed the socket"
stale=$(stat -c %i "$sock")
edit_json "$dep/server.json" "p['issuance']['public_limit'] = 0"
rm "$dep/management.token"
start_exit "$dep/server.json" -diagnostics
wait_for 10 "replaced socket" bash -c "[[ -S '$sock' && \$(stat -c %i '$sock') != $stale ]]"
on_socket -X POST -H "Authorization: Bearer $("$MARLEVO_BIN" token)" http://x/v1/peers
expect_eq 200 "$STATUS" "issue after the restart"
over_h2 "$origin/nothing" >/dev/null
cp "$BED_DIR/r" "$BED_DIR/site" && cp "$BED_DIR/r.h" "$BED_DIR/site.h"
for route in /v1/enroll /v1/admin/peers; do
  got=$(over_h2 -X POST -H "Authorization: Bearer $secret" -H "Content-Type: application/json" "$origin$route")
  expect_eq "404 2" "$got" "$route when off"
  cmp -s "$BED_DIR/r" "$BED_DIR/site" || die "$route when off: $(cat "$BED_DIR/r")"
  expect_eq "$(grep -i '^content-type' "$BED_DIR/site.h")" "$(grep -i '^content-type' "$BED_DIR/r.h")" "$route type"
done

# A clean stop removes the socket.
kill -TERM "$EXIT_PID"
wait "$EXIT_PID" 2>/dev/null
[[ -e $sock ]] && die "the socket outlived a clean stop"
true
