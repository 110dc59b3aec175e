# Staged rotation and revocation on a running ECH exit with two clients:
# rotate-tls, rotate-token and revoke each stage exactly their files, the
# operator puts the staged profile in place and sends SIGHUP, and the exit
# then presents the new certificate, serves the new ECH key at once and the
# old one until its grace ends, takes the new token and the old one until
# its grace ends, and ends only the revoked peer's session. Graces are a few
# seconds long so that they end within the test.
source "$(dirname "$0")/lib.sh"
bed_up

dep=$BED_DIR/dep
stage=$BED_DIR/stage
mkdir -m 700 "$stage"
make_deployment "$dep" -host vpn.example.com -public-name front.example.com -dial-address "$EXIT_LINK_IP:$EXIT_PORT"
token2=$("$MARLEVO_BIN" token)
edit_json "$dep/server.json" "p['peers'].append({'id': 'peer-2', 'token': '$token2', 'addresses': ['10.77.0.3']})"

# Each client on a device of its own, with its own profile and trust file.
cp -p "$dep/client.json" "$dep/a.json"
cp -p "$dep/client.json" "$dep/b.json"
cp -p "$dep/exit.pem" "$dep/a-trust.pem"
cp -p "$dep/exit.pem" "$dep/b-trust.pem"
edit_json "$dep/a.json" "p.update(interface='mv1', addresses=['10.77.0.2'], trust_file='a-trust.pem')"
edit_json "$dep/b.json" "p.update(interface='mv2', addresses=['10.77.0.3'], trust_file='b-trust.pem', token='$token2')"
old_ech=$(python3 -c "import json,sys; print(json.load(open(sys.argv[1]))['ech_config_list'])" "$dep/client.json")

start_exit "$dep/server.json"
declare -A CLIENT_PIDS
start_peer_client() {  # start_peer_client NAME DEVICE ADDRESS METRIC
  spawn "client-$1" "$CLIENT_NS" "$MARLEVO_BIN" client -config "$dep/$1.json" -status
  CLIENT_PIDS[$1]=$SPAWNED
  wait_for 10 "device $2" in_client ip link show "$2"
  in_client sysctl -qw "net.ipv6.conf.$2.disable_ipv6=1"
  in_client ip addr add "$3/32" dev "$2"
  in_client ip link set "$2" mtu 1280 up
  in_client ip route add "$EXIT_TUN_IP/32" dev "$2" metric "$4"
}
start_peer_client a mv1 10.77.0.2 1
start_peer_client b mv2 10.77.0.3 2
reaches() { in_client ping -c 1 -W 1 -I "$1" "$EXIT_TUN_IP" >/dev/null 2>&1; }
wait_for 20 "client a through the tunnel" reaches mv1
wait_for 20 "client b through the tunnel" reaches mv2

lines() { count_lines "$BED_DIR/client-$1.log" "$2"; }
reloads=0
deploy() {  # deploy STAGED_DIR: the staged profile in place, then SIGHUP
  install -m 600 "$1/server.json" "$dep/server.json"
  kill -HUP "$EXIT_PID"
  reloads=$((reloads + 1))
  wait_for 10 "reload $reloads" bash -c "[[ \$(grep -c 'server profile reloaded' '$BED_DIR/exit.log') -ge $reloads ]]"
}
redial() {  # redial NAME: SIGHUP to a client, then its next online line
  local before
  before=$(lines "$1" '^state=online')
  kill -HUP "${CLIENT_PIDS[$1]}"
  wait_for 20 "client $1 online again" bash -c "[[ \$(grep -c '^state=online' '$BED_DIR/client-$1.log') -gt $before ]]"
}
modes() { (cd "$1" && stat -c '%a %n' * | sort | tr '\n' ' '); }
fingerprint() { openssl x509 -noout -fingerprint -sha256 <"$1"; }
served_fingerprint() {
  in_client bash -c "openssl s_client -connect $EXIT_LINK_IP:$EXIT_PORT -servername $1 </dev/null 2>/dev/null |
    openssl x509 -noout -fingerprint -sha256"
}

# A failing command leaves nothing behind and the profile as it was.
cp -p "$dep/server.json" "$BED_DIR/before.json"
for args in "rotate-token -peer PEER-1" "revoke -peer peer-3" "rotate-token -peer peer-1 -grace -1s"; do
  "$MARLEVO_BIN" $args -config "$dep/server.json" -dir "$stage/failed" 2>"$BED_DIR/failed.err" &&
    die "$args succeeded"
  [[ -e $stage/failed ]] && die "$args left a directory"
done
expect_eq "negative credential lifetime" "$(cat "$BED_DIR/failed.err")" "error of a negative grace"
expect_eq "" "$(ls -A "$stage")" "staging area after failures"
cmp -s "$dep/server.json" "$BED_DIR/before.json" || die "a failing command changed the profile"

# rotate-tls with a grace of 20 s for the old ECH key.
ech_grace=20
"$MARLEVO_BIN" rotate-tls -config "$dep/server.json" -dir "$stage/tls" -ech-grace ${ech_grace}s || die "rotate-tls"
ech_retired=$((SECONDS + ech_grace))
expect_eq "600 ech-config-list.b64 600 exit-key.pem 600 exit.pem 600 public-key.pem 600 public.pem 600 server.json 600 trust-final.pem 600 trust-overlap.pem " \
  "$(modes "$stage/tls")" "files staged by rotate-tls"
expect_eq 700 "$(stat -c %a "$stage/tls")" "mode of the staging directory"
[[ $(fingerprint "$stage/tls/exit.pem") != "$(fingerprint "$dep/exit.pem")" ]] || die "rotate-tls kept the certificate"
# Clients learn the new certificate before the exit presents it.
install -m 600 "$stage/tls/trust-overlap.pem" "$dep/a-trust.pem"
install -m 600 "$stage/tls/trust-overlap.pem" "$dep/b-trust.pem"
deploy "$stage/tls"
expect_eq "$(fingerprint "$stage/tls/exit.pem")" "$(served_fingerprint vpn.example.com)" "certificate for the exit's name"
expect_eq "$(fingerprint "$stage/tls/public.pem")" "$(served_fingerprint front.example.com)" "certificate for the public name"
reaches mv1 && reaches mv2 || die "a running session ended with the certificate rotation"
# a keeps the old ECH list and dials again within the grace; b takes the
# new list and the final trust file.
redial a
new_ech=$(tr -d '\n' <"$stage/tls/ech-config-list.b64")
[[ $new_ech != "$old_ech" ]] || die "rotate-tls kept the ECH configuration"
edit_json "$dep/b.json" "p['ech_config_list'] = '$new_ech'"
install -m 600 "$stage/tls/trust-final.pem" "$dep/b-trust.pem"
redial b
reaches mv1 && reaches mv2 || die "ping after the clients dialed again"

# rotate-token for peer-1 with a grace of 4 s: a's session goes on with
# the old token until the grace ends, then a needs the new token.
"$MARLEVO_BIN" rotate-token -config "$dep/server.json" -dir "$stage/token" -peer peer-1 -grace 4s -lifetime 1h ||
  die "rotate-token"
expect_eq "600 client-token 600 server.json " "$(modes "$stage/token")" "files staged by rotate-token"
deploy "$stage/token"
reaches mv1 || die "the old token's session ended before its grace"
wait_for 15 "a's session ended by the token's expiry" grep -q '^state=blocked' "$BED_DIR/client-a.log"
expect_eq "failure=admission" "$(grep '^failure=' "$BED_DIR/client-a.log" | tail -1)" "a's old token after the grace"
reaches mv2 || die "b's session ended with a's token"
edit_json "$dep/a.json" "p['token'] = '$(tr -d '\n' <"$stage/token/client-token")'"
redial a
reaches mv1 || die "ping with a's new token"

# The ECH grace ends: a, still with the old list, is refused as an ECH
# failure; with the new list it is admitted at once.
while ((SECONDS <= ech_retired)); do sleep 0.5; done
kill -HUP "${CLIENT_PIDS[a]}"
wait_for 20 "a refused with the retired ECH key" bash -c "[[ \$(grep -c '^failure=ech' '$BED_DIR/client-a.log') -ge 1 ]]"
edit_json "$dep/a.json" "p['ech_config_list'] = '$new_ech'"
install -m 600 "$stage/tls/trust-final.pem" "$dep/a-trust.pem"
redial a

# revoke peer-2: b's session ends at once, a's runs on.
offline_a=$(lines a '^state=offline')
"$MARLEVO_BIN" revoke -config "$dep/server.json" -dir "$stage/revoke" -peer peer-2 || die "revoke"
expect_eq "600 server.json " "$(modes "$stage/revoke")" "files staged by revoke"
deploy "$stage/revoke"
wait_for 10 "b's session revoked" grep -q '^state=blocked' "$BED_DIR/client-b.log"
reaches mv2 && die "ping through b after its revocation"
reaches mv1 || die "a's session ended with b's revocation"
expect_eq "$offline_a" "$(lines a '^state=offline')" "a's sessions ended by the revocation"
grep -q 'server profile rejected' "$BED_DIR/exit.log" && die "the exit rejected a staged profile"
true
