#!/usr/bin/env bash
# scripts/build-windows --release refuses the light ffmpeg (a machine of few processors makes it to save a cold
# build's time, and it lacks encoders the program offers): given dependencies of the light tier it stops, says
# why, and configures nothing.
# usage: release_tier.sh SOURCE_DIR
set -euo pipefail
src="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; cat "$work/out.txt" 2>/dev/null; exit 1; }
printf 'set(TARV_WIN_FFMPEG_TIER "light")\n' >"$work/light.cmake"
if TARV_WIN_DEPS_CMAKE="$work/light.cmake" bash "$src/scripts/build-windows" --release -DTARV_NEVER_CONFIGURED=1 \
  >"$work/out.txt" 2>&1; then
  fail "a release build went on with the light ffmpeg"
fi
grep -q "a release needs the full ffmpeg, and the dependencies give the light one" "$work/out.txt" ||
  fail "the refusal does not say why"
grep -q "TARV_NEVER_CONFIGURED" "$src/build-win/CMakeCache.txt" 2>/dev/null && fail "the refused build configured"
echo "release tier: ok"
