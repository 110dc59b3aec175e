# The operator's dashboard on two exits side by side, as the packaged units
# run them: instance "v1" (static peers, issuing) on 8443 without
# -diagnostics and instance "v2" (a lease pool mirroring v1) on 8444 with
# it. Each runs in a mount namespace of its own in which its install path
# holds the binary and /run and /etc/systemd/system are the bed's, so that
# the node monitor finds both instances and their live files.
#
# curl checks the routes that need a real exit (the base path file, the
# bearer, the report's shape) and the combined figures on both dashboards;
# then Debian's chromium, driven by playwright-core, logs in, watches a
# client come and go and the chart move, and logs out. The screenshots are
# kept in $DASHBOARD_SHOTS (build/artefacts/dashboard by default).
source "$(dirname "$0")/lib.sh"
here=$(cd "$(dirname "$0")" && pwd)
SHOTS=${DASHBOARD_SHOTS:-$here/../../build/artefacts/dashboard}
command -v chromium >/dev/null || die "chromium is missing (scripts/setup installs it)"
command -v npm >/dev/null || die "npm is missing (scripts/setup installs it)"
bed_up

# playwright-core from npm into the test's own folder; never a browser download.
if [[ ! -f $here/dashboard/node_modules/playwright-core/package.json ]]; then
  (cd "$here/dashboard" && npm ci --no-audit --no-fund --loglevel=error) || die "npm ci playwright-core"
fi

# v1: the init deployment, issuing, with a management token beside it.
dep=$BED_DIR/v1
make_deployment "$dep"
edit_json "$dep/server.json" "p['issuance'] = {'subnet': '10.77.4.0/24', 'origin': 'https://$EXIT_LINK_IP:$EXIT_PORT',
  'dial_address': '$EXIT_LINK_IP:$EXIT_PORT', 'socket': '$dep/issuer.sock', 'public_limit': 0}"
TOKEN=$(head -c 48 /dev/urandom | base64 | tr '+/' '-_')
(umask 077 && printf '%s\n' "$TOKEN" >"$dep/management.token")
# v2: a leasing exit that mirrors v1's credentials.
mirror=$BED_DIR/v2
mkdir -m 700 "$mirror"
cat >"$mirror/server.json" <<JSON
{"credential_source": "$dep/server.json", "interface": "mar1", "mtu": 1280, "lease_pool": "10.77.8.0/24",
 "listen": ":8444", "cert_file": "$dep/exit.pem", "key_file": "$dep/exit-key.pem", "peers": []}
JSON
chmod 600 "$mirror/server.json"

# What the service manager provides: both units, and the instances' private
# run-time directories.
export BED_RUN=$BED_DIR/run BED_UNITS=$BED_DIR/units
mkdir -p "$BED_UNITS" && mkdir -m 755 "$BED_RUN"
mkdir -m 700 "$BED_RUN/marlevo-dashboard-v1" "$BED_RUN/marlevo-dashboard-v2"
printf '[Service]\n' >"$BED_UNITS/marlevo-server.service"
printf '[Service]\n' >"$BED_UNITS/marlevo-v2.service"

# start_node NAME INSTANCE INSTALL_PATH ARGS...: the server as that
# instance's service, its binary bind-mounted at the install path.
start_node() {
  local name=$1 instance=$2 exe=$3; shift 3
  spawn "$name" "$EXIT_NS" unshare --mount --propagation private \
    env MARLEVO_DASHBOARD_INSTANCE="$instance" MARLEVO_BIN="$MARLEVO_BIN" BED_RUN="$BED_RUN" BED_UNITS="$BED_UNITS" \
    bash -c 'set -e
      mount -t tmpfs -o mode=0755 none /opt
      mkdir -p "$(dirname "$1")" && touch "$1" && mount --bind "$MARLEVO_BIN" "$1"
      mount --bind "$BED_RUN" /run
      mount --bind "$BED_UNITS" /etc/systemd/system
      exec "$@"' start_node "$exe" server "$@"
}
start_node v1 v1 /opt/marlevo-server/bin/marlevo -config "$dep/server.json"
wait_for 15 "v1 TUN" in_exit ip link show mar0
start_node v2 v2 /opt/marlevo-v2/current/marlevo -config "$mirror/server.json" -diagnostics
wait_for 15 "v2 TUN" in_exit ip link show mar1
in_exit ip addr add 10.77.0.1/24 dev mar0
in_exit ip link set mar0 mtu "$(profile_mtu "$dep/server.json")" up
in_exit ip addr add 10.77.8.1/24 dev mar1
in_exit ip link set mar1 mtu 1280 up
in_exit nft -f - <<NFT || die "nft masquerade"
table ip marlevo_e2e {
  chain post { type nat hook postrouting priority 100; oifname "e1" ip saddr 10.77.0.0/16 masquerade; }
}
NFT
wait_for 15 "v1 listener" in_client bash -c "exec 3<>/dev/tcp/$EXIT_LINK_IP/8443"
wait_for 15 "v2 listener" in_client bash -c "exec 3<>/dev/tcp/$EXIT_LINK_IP/8444"
WEB_FILE_BYTES=$((24 * 1024 * 1024)) start_web

# One base path for both: the issuer's directory holds it.
[[ -f $dep/dashboard.path ]] || die "no dashboard.path beside the issuer's profile"
[[ $(stat -c %a "$dep/dashboard.path") == 600 ]] || die "dashboard.path mode $(stat -c %a "$dep/dashboard.path")"
BASE=$(head -c 34 "$dep/dashboard.path")
[[ $BASE =~ ^/[0-9a-f]{32}/$ ]] || die "base path '$BASE'"
[[ ! -e $mirror/dashboard.path ]] || die "the mirror made a base path of its own"

dash() {  # dash PORT PATH [curl args...]: status and body in $STATUS and $BODY
  local port=$1 path=$2; shift 2
  BODY=$(in_client curl -sk --max-time 10 -o - -w '\n%{http_code}' "$@" "https://$EXIT_LINK_IP:$port$BASE$path")
  STATUS=${BODY##*$'\n'}
  BODY=${BODY%$'\n'*}
}
for port in 8443 8444; do
  dash $port ""
  expect_eq 303 "$STATUS" "$port: the page without a session"
  dash $port metrics
  expect_eq 401 "$STATUS" "$port: metrics without a session"
  dash $port metrics -H "Authorization: Bearer $TOKEN"
  expect_eq 200 "$STATUS" "$port: metrics by bearer"
  dash $port "metrics?x" -H "Authorization: Bearer $TOKEN"
  expect_eq 404 "$STATUS" "$port: metrics with a query"
done
in_client curl -s --max-time 5 -o /dev/null "http://$EXIT_LINK_IP:8443$BASE" && die "plain HTTP answered"
dash 8443 login -X POST -H "Content-Type: application/json" -H "Origin: https://$EXIT_LINK_IP:8443" --data '{}'
expect_eq 415 "$STATUS" "a JSON login"

# report_check PORT PYTHON: the report of PORT as r, the condition to hold.
report_check() {
  dash "$1" metrics -H "Authorization: Bearer $TOKEN"
  [[ $STATUS == 200 ]] && python3 -c "import json, sys; r = json.loads(sys.argv[1]); sys.exit(0 if ($2) else 1)" "$BODY"
}
both='[i["name"] for i in r["node"]["instances"] if i["available"]] == ["v1", "v2"]'
wait_for 20 "v1 sees v2" report_check 8443 "$both"
wait_for 20 "v2 sees v1" report_check 8444 "$both"
report_check 8443 'r["instance"] == "v1" and r["intervalSeconds"] == 5 and r["host"]["hostName"] == "'"$(hostname)"'"' ||
  die "v1 report: $BODY"
report_check 8444 'r["instance"] == "v2" and list(r) == ["time", "instance", "intervalSeconds", "host", "node", "samples", "events"]' ||
  die "v2 report: $BODY"
for f in v1 v2; do
  [[ $(stat -c %a "$BED_RUN/marlevo-dashboard-$f/live.json") == 600 ]] || die "$f live.json"
done

# A client on v1: both dashboards count it, v2 only in the combined figure.
start_client "$dep/client.json"
wait_for 15 "client online" grep -q '^state=online$' "$BED_DIR/client.log"
wait_for 20 "v1 counts the session" report_check 8443 'r["samples"][-1]["active"] == 1 and r["node"]["active"] == 1'
wait_for 20 "v2 combines it" report_check 8444 'r["samples"][-1]["active"] == 0 and r["node"]["active"] == 1'
in_client curl -sf --max-time 20 -o /dev/null "http://$NET_IP:8080/blob" || die "download through v1"
wait_for 20 "v2 sums the rates" report_check 8444 \
  'r["samples"][-1]["txBps"] == 0 and (r["node"]["txBps"] or 0) > 100000'
kill -TERM "$CLIENT_PID"
wait "$CLIENT_PID" 2>/dev/null
wait_for 20 "both count none" report_check 8444 'r["node"]["active"] == 0'
log "node figures combined on both dashboards"

# The browser: scripts for the steps it cannot take itself.
cat >"$BED_DIR/client-up.sh" <<SH
set -e
"$MARLEVO_BIN" client -config "$dep/client.json" -status >"$BED_DIR/browser-client.log" 2>&1 &
echo \$! >"$BED_DIR/browser-client.pid"
for _ in \$(seq 50); do ip link show $EXIT_TUN >/dev/null 2>&1 && break; sleep 0.2; done
ip addr add $CLIENT_TUN_IP/24 dev $EXIT_TUN
ip link set $EXIT_TUN mtu $(profile_mtu "$dep/client.json") up
ip route add $NET_IP/32 dev $EXIT_TUN
for _ in \$(seq 50); do grep -q '^state=online$' "$BED_DIR/browser-client.log" && exit 0; sleep 0.2; done
exit 1
SH
cat >"$BED_DIR/client-down.sh" <<SH
pid=\$(cat "$BED_DIR/browser-client.pid")
kill -TERM \$pid
for _ in \$(seq 50); do kill -0 \$pid 2>/dev/null || exit 0; sleep 0.2; done
exit 1
SH
cat >"$BED_DIR/traffic.sh" <<SH
# About 20 s of steady download through the tunnel, in the background.
setsid curl -s --max-time 30 --limit-rate 1200K -o /dev/null "http://$NET_IP:8080/blob" </dev/null >/dev/null 2>&1 &
SH
rm -rf "$SHOTS"
in_client env DASH_URL="https://$EXIT_LINK_IP:8443$BASE" DASH_TOKEN="$TOKEN" EXPECT_HOST="$(hostname)" \
  CLIENT_UP="$BED_DIR/client-up.sh" CLIENT_DOWN="$BED_DIR/client-down.sh" TRAFFIC="$BED_DIR/traffic.sh" \
  SHOTS="$SHOTS" HOME="$BED_DIR" timeout 180 node "$here/dashboard/browser.mjs" || die "browser test"
for shot in desktop-dashboard phone-dashboard desktop-login-refused phone-login; do
  [[ -s $SHOTS/$shot.png ]] || die "screenshot $shot.png missing"
done
log "screenshots in $(cd "$SHOTS" && pwd)"

# The refused logins were counted as management rejections.
grep -q '"event":"admission_rejected".*"reason":"management_authentication"' "$BED_DIR/v2.log" &&
  die "v2 reported v1's refused login"
report_check 8443 'any(e["event"] == "admission_rejected" and e.get("transport") == "management" and e.get("reason") == "management_authentication" for e in r["events"])' ||
  die "the refused login is not in v1's journal"

# A base path file that is not private stops the next start.
chmod 640 "$dep/dashboard.path"
in_exit "$MARLEVO_BIN" server -config "$mirror/server.json" 2>"$BED_DIR/bad-path.err"
expect_eq 1 $? "a start with a group-readable dashboard.path"
grep -qx 'dashboard path: dashboard.path requires a service-owned regular file with mode 0600' "$BED_DIR/bad-path.err" ||
  die "a start with a group-readable dashboard.path: $(cat "$BED_DIR/bad-path.err")"
true
