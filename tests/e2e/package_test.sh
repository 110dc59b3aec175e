# The Debian package end to end. scripts/package builds it (lintian reports
# no error); it installs with apt into a throw-away root, an overlay over this
# system, in which systemd runs as PID 1 of its own PID and cgroup namespaces,
# inside the exit namespace of the test bed. There the test checks the files,
# their modes and the system user; `systemd-analyze verify` and `security`
# on every unit; the exit running under marlevo-server.service with the
# documented TUN drop-in, carrying a client's ping and surviving
# `systemctl reload`; its dashboard's node monitor finding its unit, its
# cgroup and, once enabled, the other instance's unit; a leasing HTTP/3 exit
# under marlevo-v2.service beside it with a client under
# marlevo-client@.service; clean stops; and purge.
source "$(dirname "$0")/lib.sh"
bed_up
repo=$(cd "$(dirname "$0")/../.." && pwd)
for tool in dpkg-deb lintian systemd-analyze nsenter unshare; do
  command -v "$tool" >/dev/null || die "$tool is missing"
done
[[ -x /lib/systemd/systemd ]] || die "systemd is missing"

# --- the package ------------------------------------------------------------
start=$SECONDS
deb=$("$repo/scripts/package" -o "$BED_DIR/out" 2>"$BED_DIR/package.log" | tail -1)
[[ -f $deb ]] || { tail -40 "$BED_DIR/package.log" >&2; die "scripts/package failed"; }
log "built $(basename "$deb") in $((SECONDS - start))s; lintian: $(grep -cE '^[EW]: ' "$BED_DIR/package.log") warnings or errors"

# --- the container ----------------------------------------------------------
# A cgroup of its own below the test's, so that systemd's tree stays inside
# it and goes with it.
cgroup2=
for dir in /sys/fs/cgroup /sys/fs/cgroup/unified; do
  [[ $(stat -fc %T "$dir" 2>/dev/null) == cgroup2fs ]] && { cgroup2=$dir; break; }
done
[[ -n $cgroup2 ]] || die "no cgroup v2 hierarchy mounted"
CGROUP=$cgroup2$(sed -n 's/^0:://p' /proc/self/cgroup)
CGROUP=${CGROUP%/}/marlevo-e2e-$BED_ID
mkdir "$CGROUP" || die "mkdir $CGROUP"

# boot.sh ROOTDIR: an overlay root over / with fresh /run, /tmp and /sys, the
# host's /dev with the TUN node as udev makes it (mode 0666), then systemd.
cat >"$BED_DIR/boot.sh" <<'BOOT'
set -e
c=$1
mount -t tmpfs -o mode=0755 tmpfs "$c"
mkdir "$c/upper" "$c/work" "$c/root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$c/upper,workdir=$c/work" "$c/root"
r=$c/root
mount --rbind /dev "$r/dev"
mount -t tmpfs -o mode=0755 tmpfs "$r/dev/net"
mknod -m 0666 "$r/dev/net/tun" c 10 200
mount -t sysfs sysfs "$r/sys"
mount -t tmpfs -o mode=0755 tmpfs "$r/run"
mount -t tmpfs -o mode=1777 tmpfs "$r/tmp"
# A container image's "start no services" policy would keep the maintainer
# scripts from stopping and restarting the units; a host has none.
rm -f "$r/usr/sbin/policy-rc.d"
cat >"$r/etc/systemd/system/marlevo-e2e.target" <<'UNIT'
[Unit]
Description=marlevo package test
DefaultDependencies=no
Wants=systemd-journald.socket
UNIT
exec unshare --pid --fork --kill-child --cgroup --root="$r" --mount-proc \
  sh -c 'mount -t cgroup2 cgroup2 /sys/fs/cgroup && exec env container=marlevo-e2e /lib/systemd/systemd --unit=marlevo-e2e.target'
BOOT
mkdir "$BED_DIR/c"
spawn container - bash -c 'echo $$ >"$1/cgroup.procs" && exec ip netns exec "$2" unshare --mount --propagation private bash "$3" "$4"' \
  _ "$CGROUP" "$EXIT_NS" "$BED_DIR/boot.sh" "$BED_DIR/c"
CONTAINER_PID=$SPAWNED

container_cleanup() {
  # Killing the namespace's PID 1 ends every process in it; unshare then
  # reaps it and exits.
  if [[ -n ${SYSTEMD_PID:-} ]]; then kill -KILL "$SYSTEMD_PID" 2>/dev/null; fi
  for _ in $(seq 50); do kill -0 "$CONTAINER_PID" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$CONTAINER_PID" 2>/dev/null
  wait "$CONTAINER_PID" 2>/dev/null
  for _ in $(seq 50); do
    [[ -d $CGROUP ]] || break
    find "$CGROUP" -depth -type d -exec rmdir {} + 2>/dev/null
    sleep 0.1
  done
  [[ -d $CGROUP ]] && log "could not remove $CGROUP"
  bed_cleanup
}
trap container_cleanup EXIT

systemd_pid() { SYSTEMD_PID=$(cat "/proc/$CONTAINER_PID/task/$CONTAINER_PID/children" 2>/dev/null | awk '{print $1}'); [[ -n $SYSTEMD_PID ]]; }
wait_for 10 "systemd in the container" systemd_pid
in_root() { nsenter -t "$SYSTEMD_PID" -a -r -w "$@"; }
booted() { [[ $(in_root systemctl is-system-running 2>/dev/null) =~ ^(running|degraded)$ ]]; }
wait_for 20 "systemd to finish booting" booted
ROOTFS=/proc/$SYSTEMD_PID/root

# --- install ----------------------------------------------------------------
# Outside /tmp, which systemd-tmpfiles empties when a unit pulls it in.
mkdir -p "$ROOTFS/srv/marlevo-e2e"
cp "$deb" "$ROOTFS/srv/marlevo-e2e/"
apt_install() { in_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "$@" "/srv/marlevo-e2e/$(basename "$deb")"; }
apt_install >"$BED_DIR/apt.log" 2>&1 || { cat "$BED_DIR/apt.log" >&2; die "apt-get install failed"; }

IFS=: read -r _ _ uid gid _ home shell <<<"$(in_root getent passwd marlevo)"
[[ -n $uid ]] || die "no user marlevo"
((uid < 1000)) || die "marlevo is not a system user (uid $uid)"
expect_eq "marlevo" "$(in_root getent group "$gid" | cut -d: -f1)" "marlevo's primary group"
expect_eq /var/lib/marlevo "$home" "marlevo's home"
expect_eq /usr/sbin/nologin "$shell" "marlevo's shell"

# Every file of the package, its mode, owner and type.
files='755 root:root regular file /usr/bin/marlevo
644 root:root regular file /lib/systemd/system/marlevo-server.service
644 root:root regular file /lib/systemd/system/marlevo-v2.service
644 root:root regular file /lib/systemd/system/marlevo-client@.service
644 root:root regular file /usr/share/man/man1/marlevo.1.gz
644 root:root regular file /usr/share/doc/marlevo/copyright
644 root:root regular file /usr/share/doc/marlevo/changelog.gz
644 root:root regular file /usr/share/lintian/overrides/marlevo
755 root:root directory /var/lib/marlevo'
while read -r mode owner type; do
  path=${type##* }
  type=${type% *}
  expect_eq "$mode $owner $type" "$(in_root stat -c '%a %U:%G %F' "$path")" "$path"
done <<<"$files"
listed=$(in_root dpkg -L marlevo | while read -r p; do in_root test -d "$p" || echo "$p"; done | sort)
expect_eq "$(grep 'regular file' <<<"$files" | awk '{print $NF}' | sort)" "$listed" "files of the package"
in_root man -P cat marlevo 2>/dev/null | grep -q 'RUNNING UNDER SYSTEMD' || die "man marlevo does not render the page"
# The notices of the embedded data (their sources and licences) travel whole
# in the copyright file.
notices=$(find "$repo/src" -path '*/data/*' -type f -iname 'notice*')
[[ -n $notices ]] || die "no data notice in the source tree"
for notice in $notices; do
  while IFS= read -r line; do
    [[ -z $line ]] || grep -qFx -- " $line" "$ROOTFS/usr/share/doc/marlevo/copyright" ||
      die "the copyright file lacks this line of ${notice#"$repo/"}: $line"
  done <"$notice"
done

# The two exit units differ only in their instance.
diff <(sed 's/v1/v2/g' "$repo/packaging/systemd/marlevo-server.service") "$repo/packaging/systemd/marlevo-v2.service" ||
  die "marlevo-v2.service differs from marlevo-server.service beyond the instance"

units="marlevo-server.service marlevo-v2.service marlevo-client@test.service"
verify=$(in_root systemd-analyze verify $units 2>&1) || die "systemd-analyze verify: $verify"
[[ -z $verify ]] || die "systemd-analyze verify warns: $verify"
for unit in $units; do
  score=$(in_root systemd-analyze security --no-pager "$unit" | sed -n 's/.*Overall exposure level for .*: \([0-9.]*\) .*/\1/p')
  [[ -n $score ]] || die "no exposure level for $unit"
  awk -v s="$score" 'BEGIN { exit !(s <= 4.0) }' || die "$unit: exposure $score is above 4.0"
  log "systemd-analyze security $unit: exposure $score"
done

# --- instance v1 under its unit, with the documented TUN drop-in -------------
in_root marlevo init -dir /var/lib/marlevo/v1 -host "$EXIT_LINK_IP" -port "$EXIT_PORT" || die "init v1"
# An issuing exit with a management token has a dashboard, and with it the
# node monitor.
edit_json "$ROOTFS/var/lib/marlevo/v1/server.json" "p['issuance'] = {'subnet': '10.77.4.0/24',
  'origin': 'https://$EXIT_LINK_IP:$EXIT_PORT', 'dial_address': '$EXIT_LINK_IP:$EXIT_PORT',
  'socket': '/var/lib/marlevo/v1/issuer.sock', 'public_limit': 0}"
TOKEN=$(head -c 48 /dev/urandom | base64 | tr '+/' '-_')
(umask 077 && printf '%s\n' "$TOKEN" >"$ROOTFS/var/lib/marlevo/v1/management.token")
# The drop-in is the man page's example, as an operator would copy it.
mkdir -p "$ROOTFS/etc/systemd/system/marlevo-server.service.d"
LC_ALL=C MANWIDTH=200 man -l "$repo/packaging/man/marlevo.1" 2>/dev/null | col -bx |
  sed -n '/^ *\[Service\]$/,/^$/p' | sed 's/^ *//' >"$ROOTFS/etc/systemd/system/marlevo-server.service.d/tun.conf"
grep -q '^ExecStartPre=.*tuntap add dev mar0' "$ROOTFS/etc/systemd/system/marlevo-server.service.d/tun.conf" ||
  die "no TUN drop-in example in the man page"
in_root systemctl daemon-reload
in_root systemctl enable --now marlevo-server.service 2>"$BED_DIR/enable.log" || die "enable --now: $(cat "$BED_DIR/enable.log")"
in_root test -L /etc/systemd/system/multi-user.target.wants/marlevo-server.service || die "enable made no link"
wait_for 10 "exit listener" in_client bash -c "exec 3<>/dev/tcp/$EXIT_LINK_IP/$EXIT_PORT"
in_exit nft -f - <<NFT || die "nft masquerade"
table ip marlevo_e2e {
  chain post { type nat hook postrouting priority 100; oifname "e1" ip saddr 10.77.0.0/16 masquerade; }
}
NFT

main_pid() { in_root systemctl show -p MainPID --value "$1"; }
journal_has() { in_root journalctl -q -u "$1" | grep -q "$2"; }
# check_process UNIT CAPS: the unit's main process runs as marlevo with
# exactly these capabilities, no new privileges, a system call filter, in
# the unit's cgroup.
check_process() {
  local pid status
  pid=$(main_pid "$1")
  [[ $pid -gt 0 ]] || die "$1 is not running: $(in_root journalctl -q -u "$1" -n 10)"
  status=$(in_root cat "/proc/$pid/status")
  grep -qE "^Uid:\s+$uid\s+$uid\s+$uid\s+$uid$" <<<"$status" || die "$1 does not run as marlevo: $(grep ^Uid <<<"$status")"
  for set in CapEff CapPrm CapBnd CapAmb; do
    expect_eq "$2" "$(awk -v k="$set:" '$1 == k {print $2}' <<<"$status")" "$1 $set"
  done
  expect_eq 1 "$(awk '$1 == "NoNewPrivs:" {print $2}' <<<"$status")" "$1 NoNewPrivs"
  expect_eq 2 "$(awk '$1 == "Seccomp:" {print $2}' <<<"$status")" "$1 seccomp mode"
  in_root cat "/proc/$pid/cgroup" | awk -F/ -v u="$1" '/^0::\/system.slice\// && $NF == u {found = 1} END {exit !found}' ||
    die "$1 is not in its cgroup: $(in_root cat "/proc/$pid/cgroup")"
  # The executable as the process itself sees it, from its own mount namespace.
  expect_eq /usr/bin/marlevo "$(in_root nsenter -t "$pid" -m -r readlink "/proc/$pid/exe")" "$1 executable"
}
# check_instance UNIT INSTANCE: what the dashboard's node monitor relies on.
check_instance() {
  local pid
  pid=$(main_pid "$1")
  in_root cat "/proc/$pid/environ" | tr '\0' '\n' | grep -qx "MARLEVO_DASHBOARD_INSTANCE=$2" ||
    die "$1 lacks MARLEVO_DASHBOARD_INSTANCE=$2"
  expect_eq "700 marlevo directory" "$(in_root stat -c '%a %U %F' "/run/marlevo-dashboard-$2")" "/run/marlevo-dashboard-$2"
  expect_eq "700 marlevo" "$(in_root stat -c '%a %U' "/var/lib/marlevo/$2")" "/var/lib/marlevo/$2"
}
NET_ADMIN_BIND=0000000000001400  # CAP_NET_ADMIN (12) and CAP_NET_BIND_SERVICE (10)
NET_ADMIN=0000000000001000
check_process marlevo-server.service "$NET_ADMIN_BIND"
check_instance marlevo-server.service v1
# The node monitor took this process for instance v1 (its unit by the
# cgroup) and publishes into the unit's run-time directory.
wait_for 15 "v1's live.json" in_root test -s /run/marlevo-dashboard-v1/live.json
expect_eq "600 marlevo" "$(in_root stat -c '%a %U' /run/marlevo-dashboard-v1/live.json)" "v1's live.json"
# node_instances: the instances v1's dashboard lists ("?" for no readings).
node_instances() {
  local base
  base=$(head -c 34 "$ROOTFS/var/lib/marlevo/v1/dashboard.path")
  in_client curl -sk --max-time 5 -H "Authorization: Bearer $TOKEN" "https://$EXIT_LINK_IP:$EXIT_PORT${base}metrics" |
    python3 -c 'import json, sys; print(" ".join(i["name"] + ("" if i["available"] else "?") for i in json.load(sys.stdin)["node"]["instances"]))'
}
wait_for 15 "v1's dashboard" node_instances
expect_eq v1 "$(node_instances)" "instances while v2 is installed but not enabled"
expect_eq "600 marlevo" "$(in_root stat -c '%a %U' /var/lib/marlevo/v1/server.json)" "the v1 profile after systemd took it over"

# A client in the client namespace (the test's own binary) through it.
start_web
mkdir -m 0700 "$BED_DIR/client"
cp "$ROOTFS/var/lib/marlevo/v1/client.json" "$ROOTFS/var/lib/marlevo/v1/exit.pem" "$BED_DIR/client/"
start_client "$BED_DIR/client/client.json"
wait_for 20 "client online through the unit's exit" grep -q '^state=online$' "$BED_DIR/client.log"
in_client ping -c 3 -i 0.2 -W 2 "$NET_IP" >/dev/null || die "ping through the exit under its unit"

# Reload: SIGHUP through systemctl, the same process, the session kept.
pid=$(main_pid marlevo-server.service)
in_root systemctl reload marlevo-server.service || die "systemctl reload"
wait_for 10 "the reload line" journal_has marlevo-server.service 'server profile reloaded$'
expect_eq "$pid" "$(main_pid marlevo-server.service)" "main process after reload"
in_client ping -c 2 -i 0.2 -W 2 "$NET_IP" >/dev/null || die "ping after reload"
expect_eq 1 "$(count_lines "$BED_DIR/client.log" '^state=online$')" "sessions the client opened (reload must keep its session)"

# An upgrade (here: the same package again) restarts the running exit.
apt_install --reinstall >"$BED_DIR/reinstall.log" 2>&1 || { cat "$BED_DIR/reinstall.log" >&2; die "apt-get install --reinstall failed"; }
[[ $(main_pid marlevo-server.service) != "$pid" ]] || die "the upgrade did not restart marlevo-server.service"
expect_eq active "$(in_root systemctl is-active marlevo-server.service)" "v1 after the upgrade"
online_again() { (($(count_lines "$BED_DIR/client.log" '^state=online$') >= 2)); }
wait_for 20 "the client back online after the upgrade" online_again
in_client ping -c 2 -i 0.2 -W 2 "$NET_IP" >/dev/null || die "ping after the upgrade"

# --- instance v2 (leasing, HTTP/3 on port 443) and a client under the template
# Port 443 needs the unit's CAP_NET_BIND_SERVICE, the lease pool's
# connection tracking its netlink socket.
in_root marlevo init -dir /var/lib/marlevo/v2 -host "$EXIT_LINK_IP" -port 443 -transport h3 \
  -dial-address "$EXIT_LINK_IP:443" || die "init v2"
v2=$ROOTFS/var/lib/marlevo/v2
edit_json "$v2/server.json" "p['interface'] = 'mar2'; p['lease_pool'] = '10.78.0.0/24'; p['peers'][0]['addresses'] = []"
mkdir -p "$ROOTFS/var/lib/marlevo/client/test"
cp -p "$v2/client.json" "$v2/exit.pem" "$ROOTFS/var/lib/marlevo/client/test/"
edit_json "$ROOTFS/var/lib/marlevo/client/test/client.json" \
  "p['interface'] = 'marc0'; p['dynamic_address'] = True; p['addresses'] = ['10.88.0.5']"
in_root systemctl start marlevo-v2.service marlevo-client@test.service || die "start v2 and the client"
v2_active() { [[ $(in_root systemctl is-active marlevo-v2.service) == active ]]; }
online_or_v2_down() { journal_has marlevo-client@test.service 'state=online$' || ! v2_active; }
wait_for 20 "the client unit online" online_or_v2_down
v2_active || die "marlevo-v2.service stopped: $(in_root journalctl -q -u marlevo-v2.service -n 10)"
check_process marlevo-v2.service "$NET_ADMIN_BIND"
check_instance marlevo-v2.service v2
check_process marlevo-client@test.service "$NET_ADMIN"
journal_has marlevo-client@test.service 'transport=h3 setup_ms=' || die "the client unit did not use HTTP/3"
# The client writes beside its profile, in its state directory.
lease_written() { in_root test -s /var/lib/marlevo/client/test/last-v2-address; }
wait_for 10 "the client's lease record" lease_written
[[ $(in_root cat /var/lib/marlevo/client/test/last-v2-address) =~ ^10\.78\.0\.[0-9]+$ ]] || die "lease record"
expect_eq active "$(in_root systemctl is-active marlevo-server.service)" "v1 beside v2"
# Enabled, v2 is an instance v1 expects; it has no dashboard, so no readings.
in_root systemctl enable marlevo-v2.service 2>/dev/null || die "enable marlevo-v2.service"
v2_expected() { [[ $(node_instances) == "v1 v2?" ]]; }
wait_for 15 "v1 expecting v2" v2_expected

# --- stops and purge ----------------------------------------------------------
for unit in marlevo-client@test.service marlevo-v2.service marlevo-server.service; do
  in_root systemctl stop "$unit"
  expect_eq "success 0" "$(in_root systemctl show -p Result --value "$unit") $(in_root systemctl show -p ExecMainStatus --value "$unit")" \
    "$unit result and exit status after stop"
done
in_root test -e /run/marlevo-dashboard-v1 && die "/run/marlevo-dashboard-v1 left after stop"
in_root systemctl start marlevo-server.service || die "restart v1"
in_root env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q marlevo >"$BED_DIR/purge.log" 2>&1 ||
  { cat "$BED_DIR/purge.log" >&2; die "apt-get purge failed"; }
expect_eq inactive "$(in_root systemctl is-active marlevo-server.service)" "v1 after purge"
in_root test -e /lib/systemd/system/marlevo-server.service && die "unit file left after purge"
in_root test -L /etc/systemd/system/multi-user.target.wants/marlevo-server.service && die "enablement link left after purge"
in_root test -f /var/lib/marlevo/v1/server.json || die "purge removed the operator's profile"
in_root getent passwd marlevo >/dev/null || die "purge removed the user that owns the profiles"
true
