#!/usr/bin/env bash
# Signing after packing, as a publisher does it: a throwaway code-signing
# certificate, osslsigncode to sign and verify, one changed payload byte
# that breaks the signature, and the signed exe run under Wine.
#   signing_test.sh <korbix-pack> <Windows build dir> <scratch dir>
set -euo pipefail
packer=$1 build=$2 scratch=$3
for tool in openssl osslsigncode /usr/bin/python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed (scripts/setup.sh installs it)"; exit 77; }
done
[ -f "$build/test_launcher.exe" ] || { echo "SKIP: no $build/test_launcher.exe"; exit 77; }
rm -rf "$scratch" && mkdir -p "$scratch/app/data" && cd "$scratch"
fail() { echo "FAIL: $*"; exit 1; }

cp "$build/sample_app.exe" app/Mirafelt.exe
echo "signed greeting" > app/data/greeting.txt
# A branded exe: an icon, names and a version of its own, and a target
# template stored for the launcher.
/usr/bin/python3 - <<'PY'
import struct
bitmap = struct.pack("<IiiHHIIiiII", 40, 16, 32, 1, 32, 0, 0, 0, 0, 0, 0) + bytes(range(256)) * 4 + bytes(64)
open("signed.ico", "wb").write(struct.pack("<HHHBBBBHHII", 0, 1, 1, 16, 16, 0, 0, 1, 32, len(bitmap), 22) + bitmap)
PY
"$packer" pack app Mirafelt.exe -o packed.exe --launcher "$build/test_launcher.exe" -q \
  --company "Korbix Test" --product Mirafelt --version 3.1.4.1 --icon signed.ico \
  --target '{TEMP}\korbix-launcher-tests\{PID}'

openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Korbix test publisher" \
  -addext "keyUsage=critical,digitalSignature" -addext "extendedKeyUsage=codeSigning" \
  -keyout key.pem -out cert.pem 2>/dev/null
osslsigncode sign -certs cert.pem -key key.pem -n "Mirafelt" -h sha256 -in packed.exe -out signed.exe >/dev/null
osslsigncode verify -CAfile cert.pem -in signed.exe >verify.log 2>&1 || { cat verify.log; fail "the signature does not verify"; }
grep -q "Signature verification: ok" verify.log || { cat verify.log; fail "no ok from osslsigncode"; }
"$packer" verify signed.exe >/dev/null || fail "the packer's verify refuses the signed exe"
/usr/bin/python3 - <<'PY' || fail "the signed exe lost its branding"
import sys
import pefile
pe = pefile.PE("signed.exe")
strings = {k.decode(): v.decode() for info in pe.FileInfo for entry in info
           for table in getattr(entry, "StringTable", []) for k, v in table.entries.items()}
icons = [t for t in pe.DIRECTORY_ENTRY_RESOURCE.entries if t.id == 3]
sys.exit(0 if strings.get("CompanyName") == "Korbix Test" and strings.get("FileVersion") == "3.1.4.1"
         and len(icons) == 1 and len(icons[0].directory.entries) == 1 else 1)
PY

# The bundle README's signing example, run as written on a packed exe: a
# self-signed certificate verifies only with -CAfile, and info sees the
# signature.
readme="$(cd "$(dirname "$0")/../.." && pwd)/tools/packer/BUNDLE.md"
example=$(awk '/^## Sign$/ {section = 1} section && /^```sh$/ {block = 1; next} block && /^```$/ {exit} block {print}' "$readme")
[ -n "$example" ] || fail "no signing example in $readme"
mkdir readme && cp packed.exe readme/Rocket.exe && ln -s "$(realpath "$packer")" readme/korbix-pack
(cd readme && bash -euo pipefail -c "$example") >readme.log 2>&1 || { cat readme.log; fail "the README's signing example fails"; }
grep -q "Signature verification: ok" readme.log || { cat readme.log; fail "the README's example does not verify"; }
grep -q "^  signed: yes" readme.log || { cat readme.log; fail "info does not see the signature"; }
"$packer" info --json packed.exe | grep -q '"signed": false' || fail "info calls the unsigned exe signed"

# One byte of the payload changed: the signature no longer holds.
/usr/bin/python3 - <<'PY'
import pefile
pe = pefile.PE("signed.exe")
entry = next(l for t in pe.DIRECTORY_ENTRY_RESOURCE.entries if t.id == 10
             for n in t.directory.entries if n.id == 27 for l in n.directory.entries)
offset = pe.get_offset_from_rva(entry.data.struct.OffsetToData) + entry.data.struct.Size // 2
data = bytearray(pe.__data__)
data[offset] ^= 0x01
open("tampered.exe", "wb").write(data)
PY
if osslsigncode verify -CAfile cert.pem -in tampered.exe >tampered.log 2>&1; then
  cat tampered.log; fail "a changed payload byte still verifies"
fi

# Packing into a signed exe drops the signature and says so.
"$packer" pack app Mirafelt.exe -o resigned-input.exe --launcher signed.exe -q 2>note.log
grep -q "sign it anew" note.log || fail "no note about the dropped signature: $(cat note.log)"
cmp -s resigned-input.exe packed.exe || fail "packing into the signed exe differs from packing into the plain one"

# The signed exe runs.
# shellcheck source=scripts/wine-env.sh
source "$(dirname "$0")/../../scripts/wine-env.sh"
wine_use "$build"
# A booted prefix has its Windows folder; the registry files come only when
# the server saves them.
[ -d "$WINEPREFIX/drive_c/windows/system32" ] || { echo "SKIP: Wine prefix $WINEPREFIX is not booted"; exit 77; }
status=0
id="$$"77
trap 'rm -rf "$WINEPREFIX"/drive_c/users/*/Temp/korbix-launcher-tests/"$id"' EXIT
output=$(KORBIX_ONEFILE_PARENT="$id" "$wine_bin" signed.exe --exit-code=5 </dev/null 2>&1) || status=$?
[ "$status" -eq 5 ] || fail "signed exe exit code $status: $output"
grep -q "data: signed greeting" <<<"$output" || fail "signed exe output: $output"
echo "ok"
