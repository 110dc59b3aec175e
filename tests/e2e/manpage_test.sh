# The man page against the program: man -l renders it without warnings; its
# SYNOPSIS is `marlevo help` line for line; COMMANDS has one section per
# sub-command in the same order, each listing exactly the flags of
# `marlevo SUBCOMMAND -h` in its order, every entry opening with the flag's
# line and help text (default included); and a command or flag is described
# as "not available yet" exactly when the program answers so.
set -uo pipefail
: "${MARLEVO_BIN:?MARLEVO_BIN must name the marlevo binary}"
page=$(cd "$(dirname "$0")/../.." && pwd)/packaging/man/marlevo.1
log() { printf '[manpage_test] %s\n' "$*" >&2; }
die() { log "FAIL: $*"; exit 1; }
command -v man >/dev/null || die "man (man-db) is missing"
work=$(mktemp -d /tmp/marlevo-manpage-XXXXXX)
trap 'rm -rf "$work"' EXIT

warnings=$(LC_ALL=C MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)
[[ -z $warnings ]] || die "man -l warns: $warnings"
# Wide enough that no paragraph wraps: one line per paragraph.
LC_ALL=C MANWIDTH=2000 man -l "$page" 2>/dev/null | col -bx >"$work/page.txt"
[[ -s $work/page.txt ]] || die "man -l rendered nothing"

"$MARLEVO_BIN" help >"$work/help.txt" || die "marlevo help failed"
subs=$(awk '{print $2}' "$work/help.txt")
for sub in $subs; do
  "$MARLEVO_BIN" "$sub" -h 2>"$work/flags-$sub.txt" >/dev/null || die "marlevo $sub -h failed"
done

# Probes: arguments that pass a command's own checks without touching
# anything, so that the answer tells whether it is available. "SUB" stands
# for the command, "SUB FLAG" for one flag of it.
probe() {  # probe NAME ARGS...: records whether the program says "not available yet"
  local name=$1; shift
  local out
  out=$(timeout 3 "$MARLEVO_BIN" "$@" </dev/null 2>&1 >/dev/null)
  if grep -q 'not available yet' <<<"$out"; then echo "$name" >>"$work/unavailable.txt"; fi
  echo "$name" >>"$work/probed.txt"
}
: >"$work/unavailable.txt"
: >"$work/probed.txt"
missing=$work/missing/server.json
probe init init -dir ""
probe provision provision -dir ""
probe token token
probe check-bundle check-bundle
probe eligible-servers eligible-servers
probe select-server select-server
probe rotate-token rotate-token -config "$missing" -dir "$work/stage" -peer p
probe revoke revoke -config "$missing" -dir "$work/stage" -peer p
probe rotate-tls rotate-tls -config "$missing" -dir "$work/stage"
probe server server -config "$missing"
probe client client -config "$missing"
probe "client -split-ru" client -config "$missing" -tun-fd 3 -split-ru
probe "client -auto-server" client -config "$missing" -auto-server candidate
probe entry entry -listen 127.0.0.1:0 -upstream 127.0.0.1:9

python3 - "$work" <<'PY' || exit 1
import re, sys, os
work = sys.argv[1]
read = lambda name: open(os.path.join(work, name)).read()
faults = []

lines = read("page.txt").splitlines()
def section(title):
    out, inside = [], False
    for line in lines:
        if re.match(r"^\S", line):
            inside = line.strip() == title
            continue
        if inside:
            out.append(line.rstrip())
    return out

help_lines = read("help.txt").rstrip("\n").split("\n")
synopsis = [l[7:] for l in section("SYNOPSIS") if l.strip()]
if synopsis != help_lines:
    faults.append("SYNOPSIS differs from `marlevo help`:\n  " + "\n  ".join(synopsis))

# COMMANDS: "   NAME" opens a sub-command, "       -flag [type]" a flag entry
# (its text on the same line after two blanks, or on the next line).
flag_re = re.compile(r"^ {7}(-[a-z][a-z0-9-]*(?: (?:string|int|duration))?)(?: {2,}(\S.*))?$")
commands, order = {}, []
current, pending = None, None
for line in section("COMMANDS"):
    m = re.match(r"^ {3}(\S+)$", line)
    if m:
        current = {"text": [], "flags": []}
        commands[m.group(1)] = current
        order.append(m.group(1))
        pending = None
        continue
    if current is None:
        continue
    m = flag_re.match(line)
    if m:
        entry = [m.group(1), m.group(2) or ""]
        current["flags"].append(entry)
        pending = None if m.group(2) else entry
        continue
    if pending is not None and line.strip():
        pending[1] = line.strip()
        pending = None
    elif line.strip() and not current["flags"]:
        current["text"].append(line.strip())

subs = [l.split()[1] for l in help_lines]
if order != subs:
    faults.append(f"COMMANDS sections {order} differ from the sub-commands of `marlevo help` {subs}")

def usage_flags(sub):
    out, flag = [], None
    for line in read(f"flags-{sub}.txt").splitlines()[1:]:
        if line.startswith("  -"):
            flag = [line.strip(), ""]
            out.append(flag)
        elif line.startswith("    \t") and flag:
            flag[1] = line[5:]
    return out

unavailable = set(read("unavailable.txt").split("\n")) - {""}
probed = set(read("probed.txt").split("\n")) - {""}
def says_unavailable(text):
    return "not available yet" in text

for sub in subs:
    page = commands.get(sub)
    if page is None:
        continue
    want = usage_flags(sub)
    got = page["flags"]
    if [f for f, _ in got] != [f for f, _ in want]:
        faults.append(f"{sub}: flags {[f for f, _ in got]} differ from -h {[f for f, _ in want]}")
        continue
    for (flag, text), (_, help_text) in zip(got, want):
        if not text.startswith(help_text) or text[len(help_text):len(help_text) + 1] not in (".", ""):
            faults.append(f"{sub} {flag}: the entry does not open with the -h text {help_text!r}: {text!r}")
        name = f"{sub} {flag.split()[0]}"
        if says_unavailable(text) != (name in unavailable):
            faults.append(f"{name}: the page {'says' if says_unavailable(text) else 'does not say'} "
                          f"\"not available yet\", the program {'does' if name in unavailable else 'does not'}")
        if says_unavailable(text) and name not in probed:
            faults.append(f"{name}: described as not available, but no probe checks it")
    text = " ".join(page["text"])
    if says_unavailable(text) != (sub in unavailable):
        faults.append(f"{sub}: the page {'says' if says_unavailable(text) else 'does not say'} "
                      f"\"not available yet\", the program {'does' if sub in unavailable else 'does not'}")

for f in faults:
    print("[manpage_test] FAIL: " + f, file=sys.stderr)
sys.exit(1 if faults else 0)
PY
log "the page matches the usage text and every sub-command's flags"
