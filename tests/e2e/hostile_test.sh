# An exit under the two cheapest attacks of someone without a token: 2,000
# TLS connections that never send a request, and 300 QUIC connections that
# never finish their handshake, each replaced as soon as the exit drops it.
# Meanwhile a client with a token, over each carrier, is dialled twenty
# times (SIGHUP) and must be online within two seconds every time.
source "$(dirname "$0")/lib.sh"
bed_up

dep=$BED_DIR/dep
make_deployment "$dep" -transport h3-h2 -dial-address "$EXIT_LINK_IP:$EXIT_PORT"
# The default limit, set here for the checks below; each flood fills it
# many times over.
limit=128
edit_json "$dep/server.json" "p['max_connections'] = $limit"
start_exit "$dep/server.json"
peers=$(dirname "$0")/hostile_peers.py

# online_after_hangups PROFILE NAME: the client on PROFILE, redialled twenty
# times; each dial must be online within 2 s.
online_after_hangups() {
  local profile=$1 name=$2 round before start elapsed slowest=0
  spawn "$name" "$CLIENT_NS" "$MARLEVO_BIN" client -config "$profile" -status
  local pid=$SPAWNED
  wait_for 10 "$name online" grep -q '^state=online' "$BED_DIR/$name.log"
  for round in $(seq 20); do
    before=$(count_lines "$BED_DIR/$name.log" '^state=online')
    start=$(date +%s%N)
    kill -HUP "$pid"
    until (($(count_lines "$BED_DIR/$name.log" '^state=online') > before)); do
      elapsed=$((($(date +%s%N) - start) / 1000000))
      ((elapsed < 2000)) || die "$name, round $round: not online after ${elapsed} ms ($(tail -3 "$BED_DIR/$name.log" | tr '\n' ' '))"
      sleep 0.02
    done
    elapsed=$((($(date +%s%N) - start) / 1000000))
    ((elapsed > slowest)) && slowest=$elapsed
  done
  kill -TERM "$pid"
  wait "$pid" 2>/dev/null
  log "$name: online within 2 s twenty times in a row (slowest ${slowest} ms)"
}

for carrier in h2 h3; do
  cp -p "$dep/client.json" "$dep/$carrier.json"
  edit_json "$dep/$carrier.json" "p['transport'] = '$carrier'"
done

# --- 2,000 idle TLS connections ------------------------------------------------
spawn tls-flood "$CLIENT_NS" /usr/bin/python3 "$peers" tls-idle "$EXIT_LINK_IP" "$EXIT_PORT" 2000 180
flood=$SPAWNED
# Its first seconds are a burst of 2,000 connects at once, not yet the
# flood held open; the dials start once it has run for eight.
wait_for 60 "the idle TLS flood to fill the exit" awk "END {exit !(NR >= 8 && \$4 >= 4 * $limit)}" "$BED_DIR/tls-flood.log"
for carrier in h2 h3; do online_after_hangups "$dep/$carrier.json" "tls-$carrier"; done
kill -TERM "$flood"

# --- 300 half-open QUIC connections ---------------------------------------------
spawn quic-flood "$CLIENT_NS" /usr/bin/python3 "$peers" quic-halfopen "$EXIT_LINK_IP" "$EXIT_PORT" 300 180
flood=$SPAWNED
wait_for 60 "the half-open QUIC flood to fill the exit" bash -c "tail -1 '$BED_DIR/quic-flood.log' | awk 'END {exit !(\$4 >= 4 * $limit)}'"
for carrier in h3 h2; do online_after_hangups "$dep/$carrier.json" "quic-$carrier"; done
kill -TERM "$flood"
true
