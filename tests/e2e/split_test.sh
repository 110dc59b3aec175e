# Split routing with real applications: dig, curl and Python sockets in a
# namespace whose only way out is the client's TUN device, the client on
# the host network with -split-ru. Russian names get aliases and their
# traffic leaves through the host network, other names resolve and travel
# through the exit; Russian addresses are reached directly by IP; DNS over
# TCP, the empty HTTPS answer, the recovery over DNS over HTTPS when the
# host resolver answers with aliases of its own, the 256 flow slots, a
# refused direct dial, and SIGHUP closing every direct flow and alias.
source "$(dirname "$0")/lib.sh"
source "$(dirname "$0")/split_bed.sh"
split_bed_up

dep=$BED_DIR/dep
make_deployment "$dep"
start_exit "$dep/server.json"
start_web
want=$(sha256sum "$BED_DIR/www/blob" | cut -d' ' -f1)
mkdir -p "$BED_DIR/ruwww"
echo direct >"$BED_DIR/ruwww/hello"
spawn ruweb "$RU_NS" python3 -m http.server --bind 0.0.0.0 --directory "$BED_DIR/ruwww" 8080
spawn holder "$RU_NS" python3 "$SPLIT_PEER" holder 0.0.0.0 9000
spawn doh "$RU_NS" "$SPLIT_PY" "$SPLIT_PEER" doh "$BED_DIR/ca/doh.pem" "$BED_DIR/ca/doh.key" 1.1.1.1 443 "$FOREIGN_IP"
split_dnsmasq "$RU_NS" ru-dns --address=/shop.bed.ru/"$FOREIGN_IP" --address=/direct.bed.ru/"$RU_IP" \
  --address=/alias.bed.ru/198.18.0.1 --address=/www.bed.example/198.51.100.99
split_dnsmasq "$NET_NS" net-dns --address=/www.bed.example/"$NET_IP" --address=/shop.bed.ru/203.0.113.99
wait_for 10 "web server" in_ru bash -c "exec 3<>/dev/tcp/$RU_IP/8080"
wait_for 10 "holder" in_ru bash -c "exec 3<>/dev/tcp/$RU_IP/9000"
wait_for 10 "DoH service" grep -q '^ready$' "$BED_DIR/doh.log"

split_client_up "$dep/client.json"
wait_for 20 "client online" grep -q '^state=online' "$BED_DIR/client.log"

in_cidr() { python3 -c "import ipaddress,sys; sys.exit(0 if ipaddress.ip_address(sys.argv[1]) in ipaddress.ip_network(sys.argv[2]) else 1)" "$1" "$2"; }
# answer NAME [dig flags...]: "TTL ADDRESS" of the first A record.
answer() { in_app dig +time=3 +tries=1 +noall +answer "$@" | awk '$4 == "A" { print $2, $5; exit }'; }
web_hits() { count_lines "$BED_DIR/$1.log" "^$2 .*GET $3"; }

# 256 direct flows at once are accepted, the 257th refused.
got=$(in_app timeout 60 python3 "$SPLIT_PEER" flows "$RU_IP" 9000 256)
expect_eq "256 refused" "$got" "256 direct flows and one more"
sleep 1

# A direct destination the host network refuses: the application is
# refused too (curl 7, no connection was ever established).
in_app curl -s --max-time 10 "http://$RU_IP:81/" >/dev/null
expect_eq 7 $? "curl to a refused direct destination"

# A Russian address by IP, straight through the host network.
expect_eq direct "$(in_app curl -s --max-time 10 "http://$RU_IP:8080/hello")" "direct by IP"
expect_eq 1 "$(web_hits ruweb "$HOST_LINK_IP" /hello)" "the direct request seen from the host network"

# A Russian name: an alias with a short TTL, reached over the host network.
read -r ttl alias <<<"$(answer shop.bed.ru)"
in_cidr "$alias" 198.18.0.0/15 || die "shop.bed.ru: $alias is no alias"
((ttl <= 30)) || die "alias TTL $ttl"
expect_eq direct "$(in_app curl -s --max-time 10 "http://shop.bed.ru:8080/hello")" "curl to the alias"
expect_eq 2 "$(web_hits ruweb "$HOST_LINK_IP" /hello)" "the aliased request seen from the host network"
read -r _ again <<<"$(answer +tcp shop.bed.ru)"
expect_eq "$alias" "$again" "the same alias over TCP"
read -r _ real <<<"$(answer direct.bed.ru)"
expect_eq "$RU_IP" "$real" "a Russian name with a Russian address gets the address itself"
https=$(in_app dig +time=3 +tries=1 shop.bed.ru HTTPS)
grep -q 'status: NOERROR' <<<"$https" && grep -q 'ANSWER: 0,' <<<"$https" || die "HTTPS of a direct name: $https"
grep -q 'shop.bed.ru' "$BED_DIR/net-dns.log" && die "a direct name went through the tunnel"

# Any other name resolves through the tunnel, and its traffic goes there.
read -r _ tunnelled <<<"$(answer www.bed.example)"
expect_eq "$NET_IP" "$tunnelled" "a tunnel name's answer"
grep -q 'www.bed.example' "$BED_DIR/ru-dns.log" && die "a tunnel name went to the host resolver"
got=$(in_app curl -s --max-time 30 "http://www.bed.example:8080/blob" | sha256sum | cut -d' ' -f1)
expect_eq "$want" "$got" "download through the tunnel"
expect_eq 1 "$(web_hits web "$EXIT_UP_IP" /blob)" "the tunnelled request seen from the exit"

# The host resolver answers with an alias of its own: recovered over DNS
# over HTTPS from its operator's service.
read -r _ recovered <<<"$(answer alias.bed.ru)"
in_cidr "$recovered" 198.18.0.0/15 || die "alias.bed.ru: $recovered"
grep -q '^doh POST /dns-query alias.bed.ru$' "$BED_DIR/doh.log" || die "no DoH query: $(cat "$BED_DIR/doh.log")"
expect_eq direct "$(in_app curl -s --max-time 10 "http://alias.bed.ru:8080/hello")" "curl to the recovered alias"

# SIGHUP: the held direct connection closes at once, old aliases are gone.
spawn hold "$APP_NS" python3 "$SPLIT_PEER" hold "$RU_IP" 9000
wait_for 10 "held connection" grep -q '^connected$' "$BED_DIR/hold.log"
kill -HUP "$CLIENT_PID"
wait_for 5 "the held connection to close" grep -q '^closed after' "$BED_DIR/hold.log"
in_app curl -s --max-time 10 "http://$alias:8080/hello" >/dev/null
expect_eq 7 $? "curl to an alias from before SIGHUP"
wait_for 20 "client online again" test "$(count_lines "$BED_DIR/client.log" '^state=online$')" -ge 2
expect_eq direct "$(in_app curl -s --max-time 10 "http://shop.bed.ru:8080/hello")" "a fresh alias after SIGHUP"
kill -0 "$CLIENT_PID" || die "client died"
true
