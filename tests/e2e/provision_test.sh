# An operator provisions a fleet and inspects it with ordinary tools.
source "$(dirname "$0")/lib.sh"

target=$BED_DIR/fleet
"$MARLEVO_BIN" provision -dir "$target" -ip 127.0.0.1 -subnet 10.77.4.0/24 || die "provision failed"

for d in "" /server /clients /clients/android /clients/linux; do
  expect_eq 700 "$(stat -c %a "$target$d")" "mode of $target$d"
done
for f in server/server.json server/exit.pem server/exit-key.pem clients/linux/client.json \
         clients/linux/client.marlevo.json clients/android/exit.pem; do
  expect_eq 600 "$(stat -c %a "$target/$f")" "mode of $f"
done
# Nothing but the published tree is left in the parent.
expect_eq 1 "$(find "$BED_DIR" -mindepth 1 -maxdepth 1 -name '.marlevo-provision-*' -o -mindepth 1 -maxdepth 1 -print | wc -l)" "entries beside the tree"

# The certificate names the exit address as an IP alternative name.
openssl x509 -in "$target/server/exit.pem" -noout -ext subjectAltName | grep -q 'IP Address:127.0.0.1' ||
  die "certificate lacks the IP name"
grep -q '"10.77.4.3"' "$target/clients/linux/client.json" || die "linux client address"

# A second run fails and leaves the tree as it was.
before=$(sha256sum "$target/server/server.json")
"$MARLEVO_BIN" provision -dir "$target" -ip 127.0.0.1 2>"$BED_DIR/err" && die "second provision succeeded"
expect_eq "$target: file already exists" "$(cat "$BED_DIR/err")" "second provision error"
expect_eq "$before" "$(sha256sum "$target/server/server.json")" "server profile after second run"
