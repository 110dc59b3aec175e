# Shared helpers of the end-to-end tests: a test bed of network namespaces
# (client, exit, and an "internet" host), process bookkeeping and cleanup that
# runs on every exit path. Source it; then call bed_up.
#
#   client ns  c0 198.18.1.2/24 ---- e0 198.18.1.1/24  exit ns
#   exit ns    e1 198.18.2.1/24 ---- n0 198.18.2.2/24  net ns (the "internet")
#
# Addresses come from the benchmarking range, which no real network uses.

set -uo pipefail

: "${MARLEVO_BIN:?MARLEVO_BIN must name the marlevo binary}"
E2E_SKIP=77
BED_ID=${BED_ID:-mv$$}
BED_DIR=$(mktemp -d "/tmp/marlevo-e2e-$BED_ID-XXXXXX")
BED_PIDS=()
BED_NS=()

CLIENT_NS=$BED_ID-client
EXIT_NS=$BED_ID-exit
NET_NS=$BED_ID-net
EXIT_LINK_IP=198.18.1.1
CLIENT_LINK_IP=198.18.1.2
EXIT_UP_IP=198.18.2.1
NET_IP=198.18.2.2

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

bed_cleanup() {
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

link() {  # link NS_A IF_A ADDR_A NS_B IF_B ADDR_B
  ip link add "$2" netns "$1" type veth peer name "$5" netns "$4" || die "veth $2-$5"
  in_ns "$1" ip addr add "$3/24" dev "$2"
  in_ns "$4" ip addr add "$6/24" dev "$5"
  in_ns "$1" ip link set "$2" up
  in_ns "$4" ip link set "$5" up
}

bed_up() {
  require_root
  add_ns "$CLIENT_NS"
  add_ns "$EXIT_NS"
  add_ns "$NET_NS"
  link "$CLIENT_NS" c0 "$CLIENT_LINK_IP" "$EXIT_NS" e0 "$EXIT_LINK_IP"
  link "$EXIT_NS" e1 "$EXIT_UP_IP" "$NET_NS" n0 "$NET_IP"
  in_exit sysctl -qw net.ipv4.ip_forward=1
  in_exit sysctl -qw net.ipv6.conf.all.forwarding=1
}

# Runs a command in the background, remembered for cleanup: spawn NAME CMD...
# Output goes to $BED_DIR/NAME.log; the pid is in $SPAWNED.
spawn() {
  local name=$1; shift
  "$@" >"$BED_DIR/$name.log" 2>&1 &
  SPAWNED=$!
  BED_PIDS+=("$SPAWNED")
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
