# Sessions that the exit ends by itself (the client's body ends at once, a
# frame too short for a packet, a malformed packet), sent by curl with a
# valid token, static and leasing: each time the same peer is admitted again
# at once, the site keeps answering, and SIGTERM still stops the exit.
source "$(dirname "$0")/lib.sh"
bed_up

dep=$BED_DIR/dep
make_deployment "$dep"
echo '<html>marlevo exit</html>' >"$dep/home.html"
chmod 600 "$dep/home.html"
edit_json "$dep/server.json" "p['home_file'] = 'home.html'"
token=$(grep -o '"token": "[^"]*"' "$dep/server.json" | head -1 | cut -d'"' -f4)
url="https://$EXIT_LINK_IP:$EXIT_PORT"

# Frames: two bytes of length, then the packet.
printf '\x00\x13\x45\x00\x00\x13' >"$BED_DIR/short"  # a 19-byte frame
python3 - "$BED_DIR/malformed" <<'PY'
import struct, sys
# A 60-byte IPv4 header and payload whose total length field says 52.
packet = bytes([0x45, 0, 0, 52]) + bytes(56)
open(sys.argv[1], "wb").write(struct.pack(">H", len(packet)) + packet)
PY

post() {  # post VERSION_HEADER BODY_FILE: prints the status
  local args=(-sk --http2 --max-time 5 -o /dev/null -w '%{http_code}' -X POST
    -H "Authorization: Bearer $token" -H 'Content-Type: application/octet-stream')
  [[ -n $1 ]] && args+=(-H "X-Marlevo-Version: $1")
  [[ -n $2 ]] && args+=(--data-binary "@$2")
  in_client curl "${args[@]}" "$url/v1/stream"
}

check_triggers() {  # check_triggers MODE VERSION_HEADER
  local trigger round
  for trigger in "" "$BED_DIR/short" "$BED_DIR/malformed"; do
    # More rounds than the per-key session limit: a slot or a key count
    # that is not given back shows as 409 or 429.
    for round in 1 2 3 4; do
      expect_eq 200 "$(post "$2" "$trigger")" "$1, ${trigger:-an empty body}, round $round"
      expect_eq 200 "$(in_client curl -sk --http2 --max-time 5 -o /dev/null -w '%{http_code}' "$url/")" \
        "$1: the site after ${trigger:-an empty body}"
    done
  done
}

stop_exit() {  # stop_exit MODE: SIGTERM ends it with 0 within a second
  local start status elapsed_ms
  start=$(date +%s%N)
  kill -TERM "$EXIT_PID"
  wait "$EXIT_PID"
  status=$?
  elapsed_ms=$(( ($(date +%s%N) - start) / 1000000 ))
  expect_eq 0 "$status" "$1: exit status after SIGTERM"
  ((elapsed_ms < 1000)) || die "$1: SIGTERM took ${elapsed_ms} ms"
  in_exit nft delete table ip marlevo_e2e
}

start_exit "$dep/server.json"
check_triggers static ""
stop_exit static

edit_json "$dep/server.json" "p['lease_pool'] = '10.77.0.0/24'"
start_exit "$dep/server.json"
check_triggers leasing 2
stop_exit leasing
true
