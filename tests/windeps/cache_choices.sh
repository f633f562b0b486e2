#!/usr/bin/env bash
# What scripts/windows-deps decides from the cache alone, on a cache of this test's own whose builds are
# marked done (folders with their .tarv-recipe; nothing is fetched or built): the tier it ships is written
# into its CMake file (the full ffmpeg when the cache holds the full tier, else the light one), and a pin the
# archive no longer served, once replaced by a newer version, is remembered there: later runs, --query among
# them, key that build by the version taken and never ask the archive again. apt-get and apt-cache are
# stand-ins that fail the test if called.
#   bash tests/windeps/cache_choices.sh
set -euo pipefail
REPO="$(cd "$(dirname "$0")/../.." && pwd)"
DEPS="$REPO/scripts/windows-deps"
work="$(mktemp -d /tmp/tarv-windeps-choices.XXXXXX)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL $*"; exit 1; }
ok() { echo "ok   $*"; }

# The archive's tools, as stand-ins that record any call (the decisions below must need none).
mkdir -p "$work/bin"
for tool in apt-get apt-cache; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\nexit 1\n' "$tool" "$work/archive-calls" >"$work/bin/$tool"
  chmod +x "$work/bin/$tool"
done
export PATH="$work/bin:$PATH"
cache="$work/cache"
deps() { TARV_WIN_DEPS="$cache" bash "$DEPS" "$@"; }
# Marks every build named by --keys done except those matching the pattern.
mark_built() {  # except-regex
  deps --keys | awk '{print $1}' | grep -Ev "$1" | while read -r key; do
    mkdir -p "$cache/$key"
    echo "test" >"$cache/$key/.tarv-recipe"
  done
}
tier_of() { sed -n 's/^set(TARV_WIN_FFMPEG_TIER "\(.*\)")$/\1/p' "$1"; }
ffmpeg_of() { sed -n 's/^set(TARV_WIN_FFMPEG "\(.*\)")$/\1/p' "$1"; }

# ---- the tier ----
mkdir -p "$cache/downloads"
for f in "$REPO"/scripts/win-deps/*.sh; do
  n="$(basename "$f" .sh)"
  pin="$(sed -n "s/^PIN\[$n\]=//p" "$f")"
  src="$(sed -n "s/^SOURCE\[$n\]=//p" "$f")"
  [ -n "$pin" ] && touch "$cache/downloads/${src:-$n}_${pin#*:}.dsc"
done
mark_built '^(x265|aom|svt-av1|ffmpeg)-[0-9]'
file="$(deps)" || fail "windows-deps on a cache without the full tier"
[ "$(tier_of "$file")" = light ] || fail "tier of a cache without the full tier: '$(tier_of "$file")'"
[[ "$(ffmpeg_of "$file")" == "$cache"/ffmpeg-light-* ]] || fail "the light tier's ffmpeg: $(ffmpeg_of "$file")"
ok "a cache without the full tier ships the light ffmpeg, and its CMake file says so"
mark_built '^ffmpeg-light-'
file="$(deps)" || fail "windows-deps on a cache with the full tier"
[ "$(tier_of "$file")" = full ] || fail "tier of a cache with the full tier: '$(tier_of "$file")'"
[[ "$(ffmpeg_of "$file")" == "$cache"/ffmpeg-5* ]] || fail "the full tier's ffmpeg: $(ffmpeg_of "$file")"
[ "$(deps --query)" = "$file" ] || fail "--query names another file"
ok "a cache with the full tier ships the full ffmpeg, and its CMake file says so"

# ---- a pin replaced by a newer version ----
pin="$(sed -n 's/^PIN\[zimg\]=//p' "$REPO/scripts/win-deps/zimg.sh")"
rm "$cache/downloads/zimg_${pin#*:}.dsc"
touch "$cache/downloads/zimg_9.9.9-1.dsc"
mkdir -p "$cache/resolved"
echo "9.9.9-1" >"$cache/resolved/zimg_${pin#*:}"
deps --keys | grep -q '^zimg-9\.9\.9-1-[0-9a-f]\{10\} ' || fail "the remembered version is not the key: $(deps --keys | grep zimg)"
mark_built '^ffmpeg-light-'
file="$(deps)" || fail "a warm run with a remembered version"
grep -q "zimg=9.9.9-1" "$file" || fail "the CMake file's versions: $(grep VERSIONS "$file")"
[ "$(deps --query)" = "$file" ] || fail "--query after a remembered version"
ok "a remembered version keys its build and what builds on it; warm runs and --query take it"
# The pin's own source back: the pin wins again; a remembered version whose source is gone is not taken.
touch "$cache/downloads/zimg_${pin#*:}.dsc"
deps --keys | grep -q "^zimg-${pin#*:}-" || fail "the pin lost to the remembered version"
rm "$cache/downloads/zimg_${pin#*:}.dsc" "$cache/downloads/zimg_9.9.9-1.dsc"
deps --keys | grep -q "^zimg-${pin#*:}-" || fail "a remembered version without its source was taken"
ok "the pin wins when its source is there; a remembered version needs its own"
[ ! -e "$work/archive-calls" ] || fail "the archive was asked: $(cat "$work/archive-calls")"
ok "the archive was never asked"
echo "cache choices: all passed"
