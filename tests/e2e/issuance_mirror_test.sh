# Issued credentials across two exits in one namespace: a legacy issuer on
# 8443 with a subscription port, and a leasing exit on 8444 that mirrors it.
# A UUID credential issued at the first (through /v1/admin/peers) is
# admitted by the second within two seconds, carries traffic, and its
# session ends within two seconds of its revocation (through the issuer's
# socket). The issuer's state is one process's: a second server on the same
# directory is refused, and once the state file is gone the next start
# refuses too.
source "$(dirname "$0")/lib.sh"
bed_up

dep=$BED_DIR/dep
make_deployment "$dep"
edit_json "$dep/server.json" "p['issuance'] = {'subnet': '10.77.0.0/24', 'origin': 'https://$EXIT_LINK_IP:$EXIT_PORT',
  'dial_address': '$EXIT_LINK_IP:$EXIT_PORT', 'socket': '$dep/issuer.sock', 'public_limit': 0,
  'subscription_v2_port': 8444}"
secret=$(python3 -c 'import base64, secrets; print(base64.urlsafe_b64encode(secrets.token_bytes(48)).decode())')
(umask 077 && printf '%s\n' "$secret" >"$dep/management.token")
mirror=$BED_DIR/mirror
mkdir -m 700 "$mirror"
cat >"$mirror/server.json" <<JSON
{"credential_source": "$dep/server.json", "interface": "mar1", "mtu": 1280, "lease_pool": "10.77.8.0/24",
 "listen": ":8444", "cert_file": "$dep/exit.pem", "key_file": "$dep/exit-key.pem", "peers": []}
JSON
chmod 600 "$mirror/server.json"

spawn issuer "$EXIT_NS" "$MARLEVO_BIN" server -config "$dep/server.json"
ISSUER_PID=$SPAWNED
wait_for 10 "issuer socket" test -S "$dep/issuer.sock"
spawn mirror "$EXIT_NS" "$MARLEVO_BIN" server -config "$mirror/server.json" -diagnostics
wait_for 10 "both TUN devices" in_exit ip link show mar1
in_exit ip link show mar0 >/dev/null || die "issuer TUN"
in_exit ip addr add 10.77.0.1/24 dev mar0
in_exit ip link set mar0 mtu 1280 up
in_exit ip addr add 10.77.8.1/24 dev mar1
in_exit ip link set mar1 mtu 1280 up
in_exit nft -f - <<NFT || die "nft masquerade"
table ip marlevo_e2e {
  chain post { type nat hook postrouting priority 100; oifname "e1" ip saddr 10.77.0.0/16 masquerade; }
}
NFT
wait_for 10 "mirror listener" in_client bash -c "exec 3<>/dev/tcp/$EXIT_LINK_IP/8444"
start_web

# issue_uuid UUID: issues it through /v1/admin/peers; the status is left in
# $STATUS, the record ID in $ID, the bundle in $BED_DIR/bundle.json.
issue_uuid() {
  STATUS=$(in_client curl -s --max-time 10 --cacert "$dep/exit.pem" -o "$BED_DIR/bundle.json" -D "$BED_DIR/issued.h" \
    -w '%{http_code}' -X POST -H "Authorization: Bearer $secret" -H 'Content-Type: application/json' \
    --data "{\"token\":\"$1\"}" "https://$EXIT_LINK_IP:$EXIT_PORT/v1/admin/peers")
  ID=$(grep -i '^marlevo-peer-id:' "$BED_DIR/issued.h" | cut -d' ' -f2 | tr -d '\r')
}
now_ns() { date +%s%N; }
# within_2s SINCE_NS WHAT CMD...: polls CMD until it succeeds, at most two
# seconds after SINCE_NS; $ELAPSED_MS is when it was seen (an upper bound).
within_2s() {
  local since=$1 what=$2; shift 2
  until "$@"; do
    (($(now_ns) < since + 2000000000)) || die "$what not within 2 s: $(tail -3 "$BED_DIR/client.log")"
    sleep 0.02
  done
  ELAPSED_MS=$((($(now_ns) - since) / 1000000))
}

# Issue a subscription credential; its bundle names the mirror's port.
uuid=$(python3 -c 'import uuid; print(uuid.uuid4())')
issue_uuid "$uuid"
issued_ns=$(now_ns)
expect_eq 201 "$STATUS" "first issuance creates"
id=$ID
python3 - "$BED_DIR/bundle.json" "$BED_DIR/client" <<'PY' || die "bundle"
import json, os, sys
b = json.load(open(sys.argv[1])); out = sys.argv[2]
assert b["format"] == "marlevo-client-v1", b
p = b["profile"]
assert p["origin"].endswith(":8444") and p["dial_address"].endswith(":8444") and p["dynamic_address"], p
os.makedirs(out, mode=0o700)
for name, text in (("client.json", json.dumps(p, indent=2)), ("exit.pem", b["trust_pem"])):
    fd = os.open(os.path.join(out, name), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, text.encode()); os.close(fd)
PY
issue_uuid "$uuid"
expect_eq "200 $id" "$STATUS $ID" "repeated issuance"

start_client "$BED_DIR/client/client.json"
within_2s "$issued_ns" "admitted" grep -q '^state=online$' "$BED_DIR/client.log"
admitted_ms=$ELAPSED_MS
in_client ping -c 2 -i 0.2 -W 2 "$NET_IP" >/dev/null || die "ping through the mirror"
in_client curl -sf --max-time 10 -o /dev/null "http://$NET_IP:8080/blob" || die "download through the mirror"

# Revoke it: the mirror's next look at the files ends the session.
expect_eq 204 "$(curl -s --max-time 10 -o /dev/null -w '%{http_code}' --unix-socket "$dep/issuer.sock" -X DELETE \
  "http://x/v1/peers/$id")" "revocation"
revoked_ns=$(now_ns)
within_2s "$revoked_ns" "session ended" grep -q '"event":"session_close".*"reason":"credential_revoked"' \
  "$BED_DIR/mirror.log"
ended_ms=$ELAPSED_MS
wait_for 5 "client refused after revocation" grep -q '^state=blocked$' "$BED_DIR/client.log"
log "admitted ${admitted_ms} ms after issuance, session ended ${ended_ms} ms after revocation"

# One process per issuer state.
in_exit "$MARLEVO_BIN" server -config "$dep/server.json" 2>"$BED_DIR/second.err"
expect_eq 1 $? "second server on the issuer's directory"
grep -qx 'issuer state already in use or lock unavailable' "$BED_DIR/second.err" ||
  die "second server: $(cat "$BED_DIR/second.err")"

# Once the issuer has stopped, its state file is the only copy: without it
# the next start refuses.
kill -TERM "$ISSUER_PID"
wait "$ISSUER_PID" 2>/dev/null
rm "$dep/issued-peers.json"
in_exit "$MARLEVO_BIN" server -config "$dep/server.json" 2>"$BED_DIR/missing.err"
expect_eq 1 $? "start without the state file"
grep -qx 'issued peer state missing; restore backup' "$BED_DIR/missing.err" ||
  die "start without the state file: $(cat "$BED_DIR/missing.err")"
true
