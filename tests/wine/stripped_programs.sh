#!/usr/bin/env bash
# The Windows programs of the stage (what the setup installs) carry no debug information and no symbols; the
# debug information of the version lies in build-win/debug/<version>/<program>.debug, named by the program's
# debug link, laid out at the program's own addresses, and reads a crash report's frame: the module offset
# of `main` ("tarv.exe+0x...") resolves to the Windows entry's source file.
# usage: stripped_programs.sh BUILD_WIN VERSION
set -euo pipefail
build="$1"
version="$2"
prefix=x86_64-w64-mingw32
fail() { echo "FAIL: $*"; exit 1; }
sections() { "$prefix-objdump" -h "$1" | awk '$1 ~ /^[0-9]+$/ { print $2, $4 }'; }
for program in tarv.exe bridge/tarv-bridge.exe; do
  exe="$build/stage/$program"
  debug="$build/debug/$version/$(basename "$program").debug"
  [ -f "$exe" ] || fail "missing $exe"
  [ -f "$debug" ] || fail "no debug file $debug"
  exe_sections="$(sections "$exe")"
  debug_sections="$(sections "$debug")"
  grep -q '^\.debug_' <<<"$exe_sections" && fail "$program carries debug information"
  "$prefix-nm" "$exe" >/dev/null 2>&1 && [ -n "$("$prefix-nm" "$exe" 2>/dev/null)" ] && fail "$program keeps its symbols"
  grep -q '^\.debug_info ' <<<"$debug_sections" || fail "$debug holds no debug information"
  tmp="$(mktemp)"
  "$prefix-objcopy" --dump-section .gnu_debuglink="$tmp" "$exe" /dev/null 2>/dev/null || true
  link="$(tr -d '\0' <"$tmp")"
  grep -q "$(basename "$debug")" <<<"$link" || { rm -f "$tmp"; fail "$program does not name $debug"; }
  rm -f "$tmp"
  # The debug file describes this very layout: the code at the same address.
  [ "$(awk '$1 == ".text" { print $2 }' <<<"$exe_sections")" = "$(awk '$1 == ".text" { print $2 }' <<<"$debug_sections")" ] ||
    fail "$debug does not match the layout of $program"
done
exe="$build/stage/tarv.exe"
debug="$build/debug/$version/tarv.exe.debug"
base=$(( 0x$("$prefix-objdump" -p "$exe" | awk '$1 == "ImageBase" { print $2 }') ))
main=$(( 0x$("$prefix-nm" "$debug" | awk '$3 == "main" && !m { m = $1 } END { print m }') ))
offset=$(( main - base ))
[ "$offset" -gt 0 ] || fail "no main in $debug"
line="$("$prefix-addr2line" -e "$debug" "$(printf '0x%x' $(( base + offset )))")"
case "$line" in
  *main_windows.cpp:*) echo "tarv.exe+$(printf '0x%x' "$offset") -> $line" ;;
  *) fail "the frame tarv.exe+$(printf '0x%x' "$offset") reads as '$line'" ;;
esac
echo "stripped programs: ok ($(stat -c %s "$exe") bytes for tarv.exe)"
