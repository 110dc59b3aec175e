# Shared helpers of the end-to-end tests: a test bed of network namespaces
# (client, exit, and an "internet" host), process bookkeeping and cleanup that
# runs on every exit path. Source it; then call bed_up.
#
#   client ns  c0 203.0.113.2/26  ---- e0 203.0.113.1/26   exit ns
#   exit ns    e1 203.0.113.65/26 ---- n0 203.0.113.66/26  net ns (the "internet")
#
# Link addresses come from the documentation ranges (RFC 5737, RFC 3849),
# which no real network uses; the benchmarking range 198.18.0.0/15 is left
# to the split router's aliases.

set -uo pipefail

: "${MARLEVO_BIN:?MARLEVO_BIN must name the marlevo binary}"
E2E_SKIP=77
BED_ID=${BED_ID:-mv$$}
BED_DIR=$(mktemp -d "/tmp/marlevo-e2e-$BED_ID-XXXXXX")
BED_PIDS=()
BED_NAMES=()  # the spawned commands' names, beside BED_PIDS
BED_NS=()
BED_ETC=()  # files and folders under /etc that a bed made

CLIENT_NS=$BED_ID-client
EXIT_NS=$BED_ID-exit
NET_NS=$BED_ID-net
EXIT_LINK_IP=203.0.113.1
CLIENT_LINK_IP=203.0.113.2
EXIT_UP_IP=203.0.113.65
NET_IP=203.0.113.66
BED_BITS=26

log() { printf '[%s] %s\n' "$(basename "$0" .sh)" "$*" >&2; }
die() { log "FAIL: $*"; exit 1; }

# Root is needed for namespaces; under CI a missing privilege is a failure.
require_root() {
  if [[ $(id -u) -ne 0 ]]; then
    if [[ ${CI:-} == true ]]; then die "needs root to create network namespaces"; fi
    log "skipped: needs root"
    exit $E2E_SKIP
  fi
}

# On a failure, what each spawned command was doing: whether it still ran,
# and the end of its log (CI keeps nothing else of the bed).
bed_report() {
  local i name state
  for i in "${!BED_PIDS[@]}"; do
    name=${BED_NAMES[$i]}
    if kill -0 "${BED_PIDS[$i]}" 2>/dev/null; then state=running; else state=exited; fi
    log "--- $name ($state), the end of $name.log:"
    tail -n "${E2E_LOG_LINES:-15}" "$BED_DIR/$name.log" 2>/dev/null | cut -c1-300 | sed 's/^/    /' >&2
  done
}

bed_cleanup() {
  local status=$?
  if [[ $status -ne 0 && $status -ne $E2E_SKIP ]]; then bed_report; fi
  local pid
  for pid in "${BED_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  for pid in "${BED_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  local ns
  for ns in "${BED_NS[@]}"; do
    ip netns pids "$ns" 2>/dev/null | xargs -r kill -KILL 2>/dev/null
    ip netns del "$ns" 2>/dev/null
  done
  local f
  for f in "${BED_ETC[@]}"; do rm -rf "$f"; done
  # E2E_KEEP=DIR keeps a copy of the logs and profiles for a look afterwards.
  if [[ -n ${E2E_KEEP:-} ]]; then mkdir -p "$E2E_KEEP" && cp -r "$BED_DIR" "$E2E_KEEP/"; fi
  rm -rf "$BED_DIR"
}
trap bed_cleanup EXIT
trap 'exit 130' INT TERM

in_ns() { local ns=$1; shift; ip netns exec "$ns" "$@"; }
in_client() { in_ns "$CLIENT_NS" "$@"; }
in_exit() { in_ns "$EXIT_NS" "$@"; }
in_net() { in_ns "$NET_NS" "$@"; }

add_ns() {
  ip netns add "$1" || die "ip netns add $1"
  BED_NS+=("$1")
  in_ns "$1" ip link set lo up
}

link() {  # link NS_A IF_A ADDR_A NS_B IF_B ADDR_B [PREFIX_BITS, 24 by default]
  local bits=${7:-24}
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4" || die "veth $2-$5"
  in_ns "$1" ip addr add "$3/$bits" dev "$2"
  in_ns "$4" ip addr add "$6/$bits" dev "$5"
  in_ns "$1" ip link set "$2" up
  in_ns "$4" ip link set "$5" up
}

bed_up() {
  require_root
  add_ns "$CLIENT_NS"
  add_ns "$EXIT_NS"
  add_ns "$NET_NS"
  link "$CLIENT_NS" c0 "$CLIENT_LINK_IP" "$EXIT_NS" e0 "$EXIT_LINK_IP" "$BED_BITS"
  link "$EXIT_NS" e1 "$EXIT_UP_IP" "$NET_NS" n0 "$NET_IP" "$BED_BITS"
  in_exit sysctl -qw net.ipv4.ip_forward=1
  in_exit sysctl -qw net.ipv6.conf.all.forwarding=1
}

# Runs a command in a namespace in the background, remembered for cleanup:
# spawn NAME NAMESPACE CMD... ("-" for this namespace). Output goes to
# $BED_DIR/NAME.log; $SPAWNED is the command's own pid (ip netns exec
# replaces itself with it), so signals reach the command.
spawn() {
  local name=$1 ns=$2; shift 2
  if [[ $ns == - ]]; then
    "$@" >"$BED_DIR/$name.log" 2>&1 &
  else
    ip netns exec "$ns" "$@" >"$BED_DIR/$name.log" 2>&1 &
  fi
  SPAWNED=$!
  BED_PIDS+=("$SPAWNED")
  BED_NAMES+=("$name")
}

# wait_for SECONDS DESCRIPTION CMD...: polls CMD until it succeeds.
wait_for() {
  local limit=$1 what=$2; shift 2
  local deadline=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    ((SECONDS < deadline)) || die "timed out waiting for $what"
    sleep 0.2
  done
}

expect_eq() {  # expect_eq WANT GOT WHAT
  [[ $1 == "$2" ]] || die "$3: want '$1', got '$2'"
}

# The exit side of the bed: a profile directory made by `marlevo init` for
# the exit's link address, the exit's TUN addressed and NATed to the net
# namespace, and a web server in the net namespace.
EXIT_TUN=mar0
EXIT_TUN_IP=10.77.0.1
EXIT_PORT=8443

# make_deployment DIR [init flags...]
make_deployment() {
  local dir=$1; shift
  "$MARLEVO_BIN" init -dir "$dir" -host "$EXIT_LINK_IP" -port "$EXIT_PORT" "$@" || die "init failed"
}

# The "mtu" of a profile: the TUN link must not hand the program larger
# packets, which it drops.
profile_mtu() { grep -o '"mtu": *[0-9]*' "$1" | grep -o '[0-9]*$'; }

# start_exit PROFILE [flags...]: runs the server in the exit namespace and
# sets up its TUN (address, MTU, link, masquerade towards the net namespace);
# then waits until the client reaches the listener at EXIT_REACH (the exit's
# link address unless set).
start_exit() {
  spawn exit "$EXIT_NS" "$MARLEVO_BIN" server -config "$@"
  EXIT_PID=$SPAWNED
  wait_for 10 "exit TUN" in_exit ip link show "$EXIT_TUN"
  in_exit ip addr add "$EXIT_TUN_IP/24" dev "$EXIT_TUN"
  in_exit ip -6 addr add fd77:77::1/64 dev "$EXIT_TUN"
  in_exit ip link set "$EXIT_TUN" mtu "$(profile_mtu "$1")" up
  in_exit nft -f - <<NFT || die "nft masquerade"
table ip marlevo_e2e {
  chain post { type nat hook postrouting priority 100; oifname "e1" ip saddr 10.77.0.0/16 masquerade; }
}
NFT
  wait_for 10 "exit listener at ${EXIT_REACH:-$EXIT_LINK_IP}" \
    in_client bash -c "exec 3<>/dev/tcp/${EXIT_REACH:-$EXIT_LINK_IP}/$EXIT_PORT"
}

# start_web: a small HTTP server in the net namespace serving $BED_DIR/www.
start_web() {
  mkdir -p "$BED_DIR/www"
  head -c "${WEB_FILE_BYTES:-1048576}" /dev/urandom >"$BED_DIR/www/blob"
  spawn web "$NET_NS" python3 -m http.server --bind "$NET_IP" --directory "$BED_DIR/www" 8080
  wait_for 10 "web server" in_net bash -c "exec 3<>/dev/tcp/$NET_IP/8080"
}

# start_client PROFILE [flags...]: runs `marlevo client -status` in the client
# namespace, addresses its TUN and routes the net host through it.
CLIENT_TUN_IP=10.77.0.2
start_client() {
  local profile=$1; shift
  spawn client "$CLIENT_NS" "$MARLEVO_BIN" client -config "$profile" -status "$@"
  CLIENT_PID=$SPAWNED
  wait_for 10 "client TUN" in_client ip link show "$EXIT_TUN"
  in_client ip addr add "$CLIENT_TUN_IP/24" dev "$EXIT_TUN"
  in_client ip -6 addr add fd77:77::2/64 dev "$EXIT_TUN"
  in_client ip link set "$EXIT_TUN" mtu "$(profile_mtu "$profile")" up
  in_client ip route add "$NET_IP/32" dev "$EXIT_TUN"
}

# count_lines FILE PATTERN
count_lines() { grep -c -- "$2" "$1" 2>/dev/null || true; }

# edit_json FILE PYTHON: changes a profile in place (its mode stays); the
# code sees the profile as the dict p.
edit_json() {
  python3 - "$1" "$2" <<'PY' || die "editing $1"
import json, sys
path, change = sys.argv[1], sys.argv[2]
with open(path) as f:
    p = json.load(f)
exec(change)
with open(path, "w") as f:
    json.dump(p, f, indent=2)
PY
}
