# The bed of split routing, shared by split_test.sh and bench/split.sh.
# Source lib.sh first; then split_bed_up.
#
#   app ns     tun0 10.77.0.2/24 fd77:77::2/64, default routes into it: the
#              applications, whose only way out is the client's TUN device
#   client ns  `marlevo client -tun-fd N -split-ru` (the TUN device handed
#              over by split_peer.py launch); c0 to the exit as in lib.sh,
#              r0 198.51.100.1/30 to the ru ns: the host network
#   ru ns      r1 198.51.100.2/30; on lo the "Russian internet": 5.255.192.10
#              (inside the Russian prefixes), 93.184.216.34 (a foreign host
#              that a Russian name points to), and 1.1.1.1 / 1.0.0.1, the
#              host network's resolver (dnsmasq) and its DNS-over-HTTPS
#              service (split_peer.py doh)
#   net ns     as in lib.sh, with 1.1.1.1 on lo too: the resolver that the
#              tunnel reaches, through the exit
# Debian's Python, which has python3-h2 (another python3 may come first in PATH).
SPLIT_PY=/usr/bin/python3
SPLIT_PEER=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/split_peer.py
APP_NS=$BED_ID-app
RU_NS=$BED_ID-ru
RU_IP=5.255.192.10
FOREIGN_IP=93.184.216.34
HOST_LINK_IP=198.51.100.1

in_app() { in_ns "$APP_NS" "$@"; }
in_ru() { in_ns "$RU_NS" "$@"; }

# dnsmasq NS NAME ARGS...: a resolver on 1.1.1.1 and 1.0.0.1 that logs every query.
split_dnsmasq() {
  local ns=$1 name=$2; shift 2
  spawn "$name" "$ns" dnsmasq --keep-in-foreground --conf-file=/dev/null --no-resolv --no-hosts --bind-interfaces \
    --listen-address=1.1.1.1 --listen-address=1.0.0.1 --pid-file --user=root --log-queries --log-facility=- "$@"
  wait_for 10 "$name" in_ns "$ns" dig +time=1 +tries=1 @1.1.1.1 probe.invalid
}

split_bed_up() {
  bed_up
  command -v dnsmasq >/dev/null && command -v dig >/dev/null || die "dnsmasq and dig are needed (scripts/setup)"
  "$SPLIT_PY" -c "import h2" 2>/dev/null || die "python3-h2 is needed (scripts/setup)"
  add_ns "$APP_NS"
  add_ns "$RU_NS"
  link "$CLIENT_NS" r0 "$HOST_LINK_IP" "$RU_NS" r1 198.51.100.2 30
  local a
  for a in "$RU_IP" "$FOREIGN_IP" 1.1.1.1 1.0.0.1; do
    in_ru ip addr add "$a/32" dev lo
    in_client ip route add "$a/32" via 198.51.100.2
  done
  in_net ip addr add 1.1.1.1/32 dev lo
  in_net ip addr add 1.0.0.1/32 dev lo
  in_exit ip route add default via "$NET_IP"
  # The applications' resolver: ip netns exec puts this over /etc/resolv.conf.
  mkdir -p "/etc/netns/$APP_NS"
  echo "nameserver 192.0.2.53" >"/etc/netns/$APP_NS/resolv.conf"
  BED_ETC+=("/etc/netns/$APP_NS")

  # A test CA stands in for the public ones: the client sees it as the
  # system's roots (a mount namespace of its own), the DoH service has a
  # certificate from it for Cloudflare's service name.
  local ca=$BED_DIR/ca
  mkdir -p "$ca"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "/CN=split test CA" \
    -keyout "$ca/ca.key" -out "$ca/ca.pem" 2>/dev/null || die "test CA"
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj "/CN=cloudflare-dns.com" \
    -keyout "$ca/doh.key" -out "$ca/doh.csr" 2>/dev/null || die "DoH key"
  openssl x509 -req -in "$ca/doh.csr" -CA "$ca/ca.pem" -CAkey "$ca/ca.key" -CAcreateserial -days 2 \
    -extfile <(printf 'subjectAltName=DNS:cloudflare-dns.com\nextendedKeyUsage=serverAuth\n') \
    -out "$ca/doh.pem" 2>/dev/null || die "DoH certificate"
  SPLIT_CA=$ca/ca.pem
}

# split_client_up PROFILE [flags...]: the client in the client ns with the
# app ns's TUN device and -split-ru (SPLIT_RU= leaves it out), the test CA
# as its roots; then the app ns's side.
split_client_up() {
  local profile=$1; shift
  spawn client - unshare -m bash -c "mount --bind '$SPLIT_CA' /etc/ssl/certs/ca-certificates.crt &&
    exec ip netns exec '$CLIENT_NS' python3 '$SPLIT_PEER' launch '$APP_NS' tun0 -- \
      '$MARLEVO_BIN' client -config '$profile' -status -tun-fd '{fd}' ${SPLIT_RU--split-ru} $*"
  CLIENT_PID=$SPAWNED
  wait_for 10 "the app's TUN" in_app ip link show tun0
  in_app ip addr add "$CLIENT_TUN_IP/24" dev tun0
  in_app ip -6 addr add fd77:77::2/64 dev tun0 nodad
  in_app ip link set tun0 mtu "$(profile_mtu "$profile")" up
  in_app ip route add default dev tun0
  in_app ip -6 route add default dev tun0
}
