# The exit as an operator runs it: start-up failures, the public site over
# HTTP/2 and HTTP/1.1, the connection limit, reload on SIGHUP, and a clean
# stop on SIGINT and SIGTERM.
source "$(dirname "$0")/lib.sh"
bed_up

dep=$BED_DIR/dep
make_deployment "$dep"
echo '<html>marlevo exit</html>' >"$dep/home.html"
chmod 600 "$dep/home.html"
sed -i 's/"key_file": "exit-key.pem",/"key_file": "exit-key.pem",\n  "home_file": "home.html",\n  "max_connections": 2,/' "$dep/server.json"

# Start-up failures: one line on stderr, status 1.
check_startup_failure() {  # NAME PROFILE_EDIT WANT_SUBSTRING
  local bad=$BED_DIR/$1.json
  sed "$2" "$dep/server.json" >"$bad"; chmod 600 "$bad"
  cp "$dep"/exit*.pem "$BED_DIR/" 2>/dev/null; cp "$dep/home.html" "$BED_DIR/" 2>/dev/null
  in_exit "$MARLEVO_BIN" server -config "$bad" 2>"$BED_DIR/$1.err"
  local status=$?
  expect_eq 1 "$status" "$1: exit status"
  expect_eq 1 "$(wc -l <"$BED_DIR/$1.err")" "$1: stderr lines ($(cat "$BED_DIR/$1.err"))"
  grep -qiF -- "$3" "$BED_DIR/$1.err" || die "$1: want '$3', got '$(cat "$BED_DIR/$1.err")'"
}
in_exit "$MARLEVO_BIN" server -config "$BED_DIR/absent.json" 2>"$BED_DIR/absent.err"
expect_eq 1 $? "missing profile status"
grep -q "no such file\|No such file" "$BED_DIR/absent.err" || die "missing profile: $(cat "$BED_DIR/absent.err")"
check_startup_failure bad_policy 's/"peer-1"/""/' "peer needs a unique ID"
check_startup_failure no_home 's/home.html/nothing.html/' "nothing.html"
check_startup_failure tun_unavailable 's/"interface": "mar0"/"interface": "e0"/' "e0"
check_startup_failure h3_mtu 's/"mtu": 1280,/"mtu": 1400,\n  "enable_h3": true,/' "CONNECT-IP requires MTU 1280"

start_exit "$dep/server.json"

# The exit restarts itself at once with glibc's thread cache at one chunk
# (so that memory goes back after a wave): the same process, its own name.
expect_eq marlevo "$(cat "/proc/$EXIT_PID/comm")" "exit's process name after its restart"
tr '\0' '\n' <"/proc/$EXIT_PID/environ" | grep -qx 'GLIBC_TUNABLES=glibc.malloc.tcache_count=1' ||
  die "exit runs without its allocator setting"

# The port is taken now: a second server fails to bind.
check_startup_failure port_in_use 's/x/x/' "address already in use"

# Public site over HTTP/2 and HTTP/1.1, 404 elsewhere, POST to the tunnel
# path without credentials goes to the site too.
curl_exit() { in_client curl -sk --max-time 5 -o "$BED_DIR/body" -w '%{http_code} %{http_version}' "$@"; }
expect_eq "200 2" "$(curl_exit --http2 "https://$EXIT_LINK_IP:$EXIT_PORT/")" "GET / over HTTP/2"
grep -q 'marlevo exit' "$BED_DIR/body" || die "home page body"
expect_eq "200 1.1" "$(curl_exit --http1.1 "https://$EXIT_LINK_IP:$EXIT_PORT/")" "GET / over HTTP/1.1"
expect_eq "404 2" "$(curl_exit --http2 "https://$EXIT_LINK_IP:$EXIT_PORT/elsewhere")" "GET /elsewhere"
expect_eq "404 2" "$(curl_exit --http2 -X POST -H 'Content-Type: application/octet-stream' \
  "https://$EXIT_LINK_IP:$EXIT_PORT/v1/stream")" "POST /v1/stream without credentials"

# max_connections 2: two connections that never send a request do not keep
# a third out; the oldest gives way (admitted sessions never do, see the
# unit tests).
in_client bash -c "exec 3<>/dev/tcp/$EXIT_LINK_IP/$EXIT_PORT 4<>/dev/tcp/$EXIT_LINK_IP/$EXIT_PORT; sleep 3" &
holder=$!
sleep 0.5
expect_eq "200 2" "$(curl_exit --http2 "https://$EXIT_LINK_IP:$EXIT_PORT/" || true)" "third connection beside two idle ones"
wait $holder
expect_eq "200 2" "$(curl_exit --http2 "https://$EXIT_LINK_IP:$EXIT_PORT/")" "after the holders closed"

# Reload: a broken profile is rejected and the server keeps serving.
cp "$dep/server.json" "$BED_DIR/good.json"
sed -i 's/"listen": ":8443"/"listen": ":9443"/' "$dep/server.json"
kill -HUP "$EXIT_PID"
wait_for 5 "reload rejection" grep -q "server profile rejected" "$BED_DIR/exit.log"
# The refusal says which key needs a restart.
grep -qx "server profile rejected: changing listener, device, public site or transport policy requires restart: listen" \
  "$BED_DIR/exit.log" || die "reload refusal: $(grep 'rejected' "$BED_DIR/exit.log")"
expect_eq "200 2" "$(curl_exit --http2 "https://$EXIT_LINK_IP:$EXIT_PORT/")" "serving after a rejected reload"
cp "$BED_DIR/good.json" "$dep/server.json"
kill -HUP "$EXIT_PID"
wait_for 5 "reload" grep -q "server profile reloaded" "$BED_DIR/exit.log"

# SIGTERM ends it at once with status 0 and the TUN device gone.
start=$(date +%s%N)
kill -TERM "$EXIT_PID"
wait "$EXIT_PID"
status=$?
elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
expect_eq 0 "$status" "exit status after SIGTERM"
((elapsed_ms < 1000)) || die "SIGTERM took ${elapsed_ms} ms"
in_exit ip link show "$EXIT_TUN" >/dev/null 2>&1 && die "TUN device still there"
[[ $(wc -l <"$BED_DIR/exit.log") -eq 2 ]] || die "unexpected server output: $(cat "$BED_DIR/exit.log")"

# SIGINT too.
in_exit nft delete table ip marlevo_e2e
start_exit "$dep/server.json"
kill -INT "$EXIT_PID"
wait "$EXIT_PID"
expect_eq 0 $? "exit status after SIGINT"
