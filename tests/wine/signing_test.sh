#!/usr/bin/env bash
# Authenticode signing when a certificate is given, read back by osslsigncode verify against the test's own
# certificate (made here with openssl, for code signing): the built tarv.exe and tarv-bridge.exe signed by
# scripts/win-sign, and a setup made by makensis from installer/tarv.nsi over a copy of the build's stage,
# signed as the build signs it (win-sign --tree) and its setup and uninstaller as makensis writes them: every
# PE file a silent install puts in a folder of the test's own (told by file(1), not by its name) verifies,
# the media tools and the player library among them. Without a certificate a setup is unsigned and the build
# says so.
# usage: signing_test.sh WINE BUILD_WIN
set -euo pipefail
wine="$1"
win="$2"
src="$(cd "$(dirname "$0")/../.." && pwd)"
sign="$src/scripts/win-sign"
work="$(mktemp -d)"
installed=""
cleanup() {
  if [ -n "$installed" ] && [ -f "$installed/uninstall.exe" ]; then
    "$wine" "$installed/uninstall.exe" /S >/dev/null 2>&1 || true
    for _ in $(seq 100); do [ -e "$installed/uninstall.exe" ] || break; sleep 0.2; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }
verified() { osslsigncode verify -CAfile "$work/cert.pem" -in "$1" >"$work/verify.txt" 2>&1 && grep -q "Signature verification: ok" "$work/verify.txt"; }

openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/key.pem" -out "$work/cert.pem" -days 2 \
  -subj "/CN=Tarv Test Code Signing" -addext "extendedKeyUsage=codeSigning" 2>/dev/null

# Unsigned: said so, and a setup made without a certificate carries no signature.
unset TARV_SIGN_CERT TARV_SIGN_KEY TARV_SIGN_PASSWORD_FILE TARV_SIGN_TIMESTAMP_URL
state="$(bash "$sign" --state)"
[[ "$state" == unsigned* ]] || fail "without a certificate the build says: $state"
stage="$win/tests/wine/installer-test-stage"
list="$win/tests/wine/installer-test-files/uninstall.files"
[ -d "$stage" ] && [ -f "$list" ] || fail "the test setup's stage is missing: run scripts/build-windows"
makensis -V2 -DVERSION=0.0.1 -DSTAGE="$stage" -DFILE_LIST="$list" -DSIGN_SCRIPT="$sign" \
  -DOUTFILE="$work/unsigned-setup.exe" "$src/installer/tarv.nsi" >"$work/makensis.txt" 2>&1 ||
  { cat "$work/makensis.txt"; fail "makensis (unsigned)"; }
osslsigncode verify -in "$work/unsigned-setup.exe" >/dev/null 2>&1 && fail "a setup made without a certificate is signed"

# Signed: the programs, the setup and its uninstaller.
export TARV_SIGN_CERT="$work/cert.pem" TARV_SIGN_KEY="$work/key.pem"
[[ "$(bash "$sign" --state)" == "signed with $work/cert.pem" ]] || fail "the signed build does not say so"
for exe in tarv.exe tarv-bridge.exe; do
  cp "$win/$exe" "$work/$exe"
  bash "$sign" "$work/$exe"
  verified "$work/$exe" || { cat "$work/verify.txt"; fail "$exe: no valid signature"; }
  grep -q "Message digest algorithm *: SHA256" "$work/verify.txt" || { cat "$work/verify.txt"; fail "$exe: not SHA-256"; }
  # Signed again (a relinked program, a setup made twice): one signature, still valid.
  bash "$sign" "$work/$exe"
  verified "$work/$exe" || fail "$exe signed twice: no valid signature"
  [ "$(grep -c '^Signature Index' "$work/verify.txt")" = 1 ] || { cat "$work/verify.txt"; fail "$exe: more than one signature"; }
done
# The build's whole stage, signed as the build signs it before packing it. (Packed without compression: the
# signatures are what is tested here, and lzma over the media tools costs a minute.)
real_stage="$work/stage"
cp -r "$win/stage" "$real_stage"
bash "$sign" --tree "$real_stage"
cmake -DSTAGE="$real_stage" -DOUT="$work/uninstall.files" -P "$src/installer/file_list.cmake"
makensis -V2 "-XSetCompress off" -DVERSION=0.0.1 -DSTAGE="$real_stage" -DFILE_LIST="$work/uninstall.files" \
  -DSIGN_SCRIPT="$sign" -DOUTFILE="$work/signed-setup.exe" "$src/installer/tarv.nsi" >"$work/makensis.txt" 2>&1 ||
  { cat "$work/makensis.txt"; fail "makensis (signed)"; }
rm -rf "$real_stage"
verified "$work/signed-setup.exe" || { cat "$work/verify.txt"; fail "the setup: no valid signature"; }
installed="$work/installed"
"$wine" "$work/signed-setup.exe" /S /NODESKTOP "/D=Z:${installed//\//\\}" || fail "the signed setup did not install"
[ -f "$installed/uninstall.exe" ] || fail "no uninstaller in $installed"
cp "$installed/uninstall.exe" "$work/uninstall.exe"
verified "$work/uninstall.exe" || { cat "$work/verify.txt"; fail "the uninstaller: no valid signature"; }
pe_files=()
while IFS= read -r -d '' f; do
  if file -b "$f" | grep -q '^PE32'; then pe_files+=("${f#"$installed/"}"); fi
done < <(find "$installed" -type f -print0 | sort -z)
for want in tarv.exe bridge/tarv-bridge.exe bin/ffmpeg.exe bin/ffprobe.exe bin/gifsicle.exe bin/libmpv-2.dll \
  uninstall.exe; do
  printf '%s\n' "${pe_files[@]}" | grep -qx "$want" || fail "$want is not installed as a PE file (${pe_files[*]})"
done
unsigned=()
for f in "${pe_files[@]}"; do
  verified "$installed/$f" || unsigned+=("$f")
done
[ "${#unsigned[@]}" = 0 ] || fail "installed without a valid signature: ${unsigned[*]}"
echo "every installed PE file verifies: ${#pe_files[@]} files"

# One of the pair alone is a mistake the build stops at, never an unsigned build passed off as signed.
cp "$win/tarv-bridge.exe" "$work/half.exe"
TARV_SIGN_KEY="" bash "$sign" "$work/half.exe" 2>/dev/null && fail "a certificate without its key was accepted"
echo "signing: ok"
