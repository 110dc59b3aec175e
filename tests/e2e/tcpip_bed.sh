# The test bed of the user-space TCP/IP engine, shared by tcpip_test.sh and
# bench/tcpip.sh. Source lib.sh first.
#
#   app ns   tun0 10.200.0.2/24 fd77::2/64, default routes into the TUN device
#   host ns  tcpip_relay: the engine on the app's tun0, relaying every flow
#            from its own sockets;  h0 198.51.100.129/25 2001:db8:4::1/64
#   srv ns   s0 198.51.100.130/25 2001:db8:4::2/64: the servers
#
# The relay binary is $TCPIP_RELAY, by default next to the tests of the
# build that made MARLEVO_BIN.

TCPIP_RELAY=${TCPIP_RELAY:-$(dirname "$MARLEVO_BIN")/tests/tcpip_relay}
TCPIP_PEER=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/tcpip_peer.py
APP_NS=$BED_ID-app
HOST_NS=$BED_ID-host
SRV_NS=$BED_ID-srv
SRV4=198.51.100.130
SRV6=2001:db8:4::2
APP4=10.200.0.2
TCPIP_MTU=${TCPIP_MTU:-1500}

in_app() { in_ns "$APP_NS" "$@"; }
in_host() { in_ns "$HOST_NS" "$@"; }
in_srv() { in_ns "$SRV_NS" "$@"; }

tcpip_bed_up() {
  require_root
  [[ -x $TCPIP_RELAY ]] || die "no relay at $TCPIP_RELAY"
  add_ns "$APP_NS"
  add_ns "$HOST_NS"
  add_ns "$SRV_NS"
  ip link add h0 netns "$HOST_NS" type veth peer name s0 netns "$SRV_NS" || die "veth"
  in_host ip addr add 198.51.100.129/25 dev h0
  in_srv ip addr add "$SRV4/25" dev s0
  in_host ip -6 addr add 2001:db8:4::1/64 dev h0 nodad
  in_srv ip -6 addr add "$SRV6/64" dev s0 nodad
  in_host ip link set h0 up
  in_srv ip link set s0 up
}

# tcpip_relay_up [RELAY FLAGS...]: starts the relay (stopping one that runs)
# and configures the app's side of tun0.
tcpip_relay_up() {
  if [[ -n ${RELAY_PID:-} ]]; then
    kill "$RELAY_PID" 2>/dev/null
    wait "$RELAY_PID" 2>/dev/null
    : >"$BED_DIR/relay.log"
  fi
  spawn relay "$HOST_NS" "$TCPIP_RELAY" -netns "$APP_NS" -tun tun0 -mtu "$TCPIP_MTU" "$@"
  RELAY_PID=$SPAWNED
  wait_for 10 "relay" grep -q "tcpip_relay: ready" "$BED_DIR/relay.log"
  in_app ip addr add "$APP4/24" dev tun0
  in_app ip -6 addr add fd77::2/64 dev tun0 nodad
  in_app ip link set tun0 mtu "$TCPIP_MTU" up
  in_app ip route add default dev tun0
  in_app ip -6 route add default dev tun0
}

# tcpip_servers_up DIR: HTTP (8080), the half-close sink (9000) and the UDP
# echo (5353) in the server namespace, on both families.
tcpip_servers_up() {
  spawn web "$SRV_NS" python3 "$TCPIP_PEER" serve "$1" :: 8080
  spawn sink "$SRV_NS" python3 "$TCPIP_PEER" sink :: 9000
  spawn echo "$SRV_NS" python3 "$TCPIP_PEER" echo :: 5353
  wait_for 10 "web server" in_srv bash -c "exec 3<>/dev/tcp/$SRV4/8080"
  wait_for 10 "sink" in_srv bash -c "exec 3<>/dev/tcp/$SRV4/9000"
}

# tcpip_impair LOSS DUP REORDER: percentages (0 or more) of the packets in
# each direction on tun0 that nftables drops or duplicates, and that an
# iptables NFQUEUE rule hands to the relay's reorderer, which holds them
# 1 ms behind the rest. "0 0 0" removes all of it.
tcpip_impair() {
  local loss=$1 dup=$2 reorder=$3 out="" pre=""
  in_app nft flush ruleset
  if [[ -n ${REORDER_PID:-} ]]; then
    kill "$REORDER_PID" 2>/dev/null
    wait "$REORDER_PID" 2>/dev/null
    REORDER_PID=
  fi
  if ((loss > 0)); then
    out+="oifname \"tun0\" numgen random mod 100 < $loss drop; "
    pre+="iifname \"tun0\" numgen random mod 100 < $loss drop; "
  fi
  if ((dup > 0)); then
    # A copy to the same destination on the way out; on the way in, a copy
    # delivered once more through the loopback device.
    out+="oifname \"tun0\" numgen random mod 100 < $dup dup to ip daddr device \"tun0\"; "
    pre+="iifname \"tun0\" numgen random mod 100 < $dup dup to $APP4 device \"lo\"; "
  fi
  in_app nft -f - <<NFT || die "nft impairment"
table ip impair {
  chain out { type filter hook output priority 0; $out}
  chain pre { type filter hook prerouting priority 0; $pre}
}
table ip6 impair6 {
  chain out { type filter hook output priority 0; ${out//ip daddr/ip6 daddr}}
  chain pre { type filter hook prerouting priority 0; ${pre//$APP4/fd77::2}}
}
NFT
  if ((reorder > 0)); then
    command -v iptables >/dev/null || die "iptables is needed for the reordering queue (scripts/setup)"
    local p
    p=$(python3 -c "print($reorder / 100)")
    for t in iptables ip6tables; do
      in_app "$t" -t mangle -A POSTROUTING -o tun0 -m statistic --mode random --probability "$p" \
        -j NFQUEUE --queue-num 7 --queue-bypass || die "$t NFQUEUE"
      in_app "$t" -t mangle -A PREROUTING -i tun0 -m statistic --mode random --probability "$p" \
        -j NFQUEUE --queue-num 7 --queue-bypass || die "$t NFQUEUE"
    done
    spawn reorder "$APP_NS" "$TCPIP_RELAY" reorder -queue 7 -hold-us 1000
    REORDER_PID=$SPAWNED
    sleep 0.2
  fi
}

# tcpip_counters: the relay's counter line, fresh.
tcpip_counters() {
  kill -USR1 "$RELAY_PID" 2>/dev/null
  sleep 0.3
  grep '^tcp_flows=' "$BED_DIR/relay.log" | tail -1
}
