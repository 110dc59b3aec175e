#!/usr/bin/env bash
# Resident memory of the exit under waves of connections, measured from
# /proc/PID/status of the exit process (VmRSS, and RssAnon: the heap part):
#   baseline    the exit up, nothing connected
#   tls         N idle TLS connections (handshake done, no request)
#   h2          N sessions over HTTP/2
#   h3          N CONNECT-IP sessions
#   waves       W waves in a row of WAVE_N idle TLS connections and N
#               sessions of each carrier, to show whether RSS plateaus
# Each wave is measured while it is open and 30 s after it closed. The
# per-connection cost is (RSS during - RSS before) / N, also for the
# anonymous part alone ("heap": RssAnon, without the program's own pages);
# after a wave the RSS is given as a ratio to the value before it and, at
# the end, to the baseline. Needs root.
#   bench/exit_memory.sh [N] [WAVES] [WAVE_N]
# MEMORY_ENV="LD_PRELOAD=..." runs the exit with that environment (an
# allocator under trial); MEMORY_SETTLE changes the 30 s.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
n=${1:-500}
waves=${2:-3}
wave_n=${3:-2000}
settle=${MEMORY_SETTLE:-30}

[[ $(id -u) -eq 0 ]] || { echo "bench/exit_memory.sh needs root to create network namespaces" >&2; exit 1; }
scripts/setup || exit 1
build=${MEMORY_BUILD:-$root/build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMARLEVO_TESTS=OFF -DMARLEVO_BENCH=ON >/dev/null || exit 1
ninja -C "$build" -j6 marlevo exit_load >/dev/null || exit 1
load=$build/bench/exit_load

export MARLEVO_BIN=$build/marlevo
export BED_ID=mvmem$$
source tests/e2e/lib.sh
bed_up
ulimit -n "$(ulimit -Hn)"

# An exit that leases addresses from a pool big enough for every session,
# with one peer (and token) per session and room for the largest wave.
peers=$n
dep=$BED_DIR/dep
make_deployment "$dep" -transport h3 -dial-address "$EXIT_LINK_IP:$EXIT_PORT" >/dev/null
for ((i = 0; i < peers; i++)); do "$MARLEVO_BIN" token; done >"$BED_DIR/tokens"
edit_json "$dep/server.json" "
tokens = open('$BED_DIR/tokens').read().split()
p['lease_pool'] = '10.77.0.0/20'
p['max_connections'] = $((wave_n > n ? wave_n : n)) * 2
p['peers'] = [{'id': 'peer-%d' % i, 'token': t, 'addresses': []} for i, t in enumerate(tokens)]
"
edit_json "$dep/client.json" "p['dynamic_address'] = True; p['addresses'] = ['10.77.0.2']"
if [[ -n ${MEMORY_ENV:-} ]]; then
  # shellcheck disable=SC2086
  spawn exit "$EXIT_NS" env $MEMORY_ENV "$MARLEVO_BIN" server -config "$dep/server.json"
  EXIT_PID=$SPAWNED
  wait_for 10 "exit TUN" in_exit ip link show "$EXIT_TUN"
  # env stays the parent; the exit is its only child.
  EXIT_PID=$(pgrep -P "$EXIT_PID" -x marlevo || echo "$EXIT_PID")
  in_exit ip addr add "$EXIT_TUN_IP/24" dev "$EXIT_TUN"
  in_exit ip link set "$EXIT_TUN" mtu 1280 up
  wait_for 10 "exit listener" in_client bash -c "exec 3<>/dev/tcp/$EXIT_LINK_IP/$EXIT_PORT"
else
  start_exit "$dep/server.json"
fi
in_exit ip route add 10.77.0.0/20 dev "$EXIT_TUN"
grep -q marlevo "/proc/$EXIT_PID/comm" || die "no exit process at $EXIT_PID"

rss() { awk '/^VmRSS:/ {print $2}' "/proc/$EXIT_PID/status"; }    # KiB
anon() { awk '/^RssAnon:/ {print $2}' "/proc/$EXIT_PID/status"; }
kib_per() { python3 -c "print(f'{($1 - $2) / $3:.1f}')"; }
ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }

# wave KIND COUNT: opens COUNT connections of KIND (tls, h2, h3), waits
# until they are all up, then sets WAVE_RSS and WAVE_ANON; leaves them open
# until close_wave.
wave() {
  local kind=$1 count=$2 fifo=$BED_DIR/hold.$kind
  rm -f "$fifo"; mkfifo "$fifo"
  in_client "$load" -ping "$kind" "$count" "$dep/client.json" "$BED_DIR/tokens" <"$fifo" >"$BED_DIR/load.$kind.out" 2>"$BED_DIR/load.$kind.err" &
  LOAD_PID=$!
  exec 7>"$fifo"
  local deadline=$((SECONDS + 120))
  until grep -q '^open' "$BED_DIR/load.$kind.out"; do
    kill -0 "$LOAD_PID" 2>/dev/null || die "$kind load: $(cat "$BED_DIR/load.$kind.err")"
    ((SECONDS < deadline)) || die "$kind load: not all open after 120 s"
    sleep 0.2
  done
  sleep 1
  WAVE_RSS=$(rss)
  WAVE_ANON=$(anon)
}
close_wave() {
  exec 7>&-
  wait "$LOAD_PID" 2>/dev/null
}

# A warm-up of a few connections of each kind first: the code of each path
# and the state made once per process are then resident, and what the
# waves leave behind is what they cost.
for kind in tls h2 h3; do wave "$kind" 8; close_wave; done
sleep "$settle"
base=$(rss)
base_anon=$(anon)
printf '  baseline  %6d KiB (anon %d)\n' "$base" "$base_anon" >&2

declare -A during during_anon before before_anon after after_anon loadout
for kind in tls h2 h3; do
  before[$kind]=$(rss)
  before_anon[$kind]=$(anon)
  wave "$kind" "$n"
  during[$kind]=$WAVE_RSS
  during_anon[$kind]=$WAVE_ANON
  loadout[$kind]=$(cat "$BED_DIR/load.$kind.out")
  close_wave
  sleep "$settle"
  after[$kind]=$(rss)
  after_anon[$kind]=$(anon)
  printf '  %-4s  before %6d  during %6d  after %6d KiB  (%s)\n' "$kind" "${before[$kind]}" "${during[$kind]}" "${after[$kind]}" "${loadout[$kind]}" >&2
done

# Waves in a row: the plateau, if any, shows in the peaks and the after values.
wave_rows=()
for ((w = 1; w <= waves; w++)); do
  wave tls "$wave_n"; t=$WAVE_RSS; close_wave
  wave h2 "$n"; s2=$WAVE_RSS; close_wave
  wave h3 "$n"; s3=$WAVE_RSS; close_wave
  sleep 3
  wave_rows+=("| $w | $t | $s2 | $s3 | $(rss) |")
  printf '  wave %d: tls %d h2 %d h3 %d KiB\n' "$w" "$t" "$s2" "$s3" >&2
done
sleep "$settle"
final=$(rss)
final_anon=$(anon)

echo
echo "| phase | connections | RSS before KiB | RSS during KiB | KiB each | heap KiB each | RSS ${settle} s after KiB | after / before | heap after / before |"
echo "|---|---|---|---|---|---|---|---|---|"
for kind in tls h2 h3; do
  echo "| $kind | $n | ${before[$kind]} | ${during[$kind]} | $(kib_per "${during[$kind]}" "${before[$kind]}" "$n") | $(kib_per "${during_anon[$kind]}" "${before_anon[$kind]}" "$n") | ${after[$kind]} | $(ratio "${after[$kind]}" "${before[$kind]}") | $(ratio "${after_anon[$kind]}" "${before_anon[$kind]}") |"
done
echo
echo "| wave | RSS with $wave_n tls KiB | with $n h2 | with $n h3 | right after KiB |"
echo "|---|---|---|---|---|"
printf '%s\n' "${wave_rows[@]}"
echo
echo "baseline $base KiB (heap $base_anon); ${settle} s after the last wave $final KiB ($(ratio "$final" "$base") of baseline; heap $final_anon, $(ratio "$final_anon" "$base_anon"))"

met() { python3 -c "print('met' if $1 else 'NOT met')"; }
tls_each=$(kib_per "${during[tls]}" "${before[tls]}" "$n")
h2_each=$(kib_per "${during[h2]}" "${before[h2]}" "$n")
h3_each=$(kib_per "${during[h3]}" "${before[h3]}" "$n")
worst_after=$(printf '%s\n' "${after[tls]}" "${after[h2]}" "${after[h3]}" "$final" | sort -n | tail -1)
echo "targets: idle TLS <= 16 KiB: $(met "$tls_each <= 16") ($tls_each);" \
  "session <= 64 KiB: $(met "max($h2_each, $h3_each) <= 64") (h2 $h2_each, h3 $h3_each);" \
  "RSS after a wave within 20 % of baseline: $(met "$worst_after <= 1.2 * $base") ($(ratio "$worst_after" "$base"))"
