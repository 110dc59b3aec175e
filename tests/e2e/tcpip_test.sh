# The user-space TCP/IP engine between real Linux peers: curl, iperf3 and
# byte-checking peers in an application namespace reach servers in another
# namespace only through a TUN device whose other end is the engine, which
# relays every flow from host sockets. Transfers must arrive byte-exact,
# clean and under loss, duplication and reordering; refused and unreachable
# destinations must be refused; UDP flows must get their endpoints.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/tcpip_bed.sh"
tcpip_bed_up
command -v iperf3 >/dev/null || die "iperf3 missing (scripts/setup)"

www=$BED_DIR/www
mkdir -p "$www"
head -c $((8 << 20)) /dev/urandom >"$www/blob"
want=$(sha256sum "$www/blob" | cut -d' ' -f1)
tcpip_servers_up "$www"
tcpip_relay_up
spawn iperf "$SRV_NS" iperf3 -s
wait_for 10 "iperf3 server" in_srv bash -c "exec 3<>/dev/tcp/$SRV4/5201"

# transfers LABEL: down over IPv4 and IPv6 (curl), up (curl PUT) and up with
# a half-close (the peer answers only after our FIN), every byte checked.
transfers() {
  local label=$1 got
  for url in "http://$SRV4:8080/blob" "http://[$SRV6]:8080/blob"; do
    got=$(in_app curl -sS --max-time 60 "$url" | sha256sum | cut -d' ' -f1)
    expect_eq "$want" "$got" "$label: download $url"
  done
  got=$(in_app curl -sS --max-time 60 -T "$www/blob" "http://$SRV4:8080/up")
  expect_eq "$want" "$got" "$label: upload"
  got=$(in_app timeout 60 python3 "$TCPIP_PEER" send "$SRV6" 9000 "$www/blob")
  expect_eq "$want" "$got" "$label: upload with half-close"
}

transfers clean

# UDP: one flow, every datagram back intact.
got=$(in_app timeout 30 python3 "$TCPIP_PEER" ping "$SRV4" 5353 50)
expect_eq 50 "$got" "UDP echoes"

# A closed port and a destination the host cannot reach: both refused, at once.
start=$SECONDS
in_app curl -s --max-time 20 "http://$SRV4:9/" >/dev/null
expect_eq 7 $? "curl to a closed port"
in_app curl -s --max-time 20 "http://198.51.100.7:80/" >/dev/null
expect_eq 7 $? "curl to an unreachable destination"
((SECONDS - start < 15)) || die "refusals took $((SECONDS - start)) s"

# iperf3 both ways, briefly: many segments, windows and ACKs in flight.
for dir in "" -R; do
  in_app iperf3 -c "$SRV4" -t 2 $dir -J >"$BED_DIR/iperf.json" 2>&1 || die "iperf3 $dir: $(tail -5 "$BED_DIR/iperf.json")"
  python3 -c "import json,sys; r=json.load(open(sys.argv[1])); sys.exit(0 if r['end']['sum_received']['bytes'] > 0 else 1)" \
    "$BED_DIR/iperf.json" || die "iperf3 $dir moved nothing"
done

# 1 % loss, 1 % duplication and 1 % reordering in both directions.
tcpip_impair 1 1 1
transfers impaired
tcpip_impair 0 0 0

kill -0 "$RELAY_PID" || die "relay died"
log "$(tcpip_counters)"
grep -q 'tun_write_errors=0' <<<"$(tcpip_counters)" || die "TUN write errors"
true
