#!/usr/bin/env bash
# Runs the extension-frame fuzz target briefly on a few real request frames (building it first, in its own
# clang build, unless TARV_FUZZ_BUILD names a folder where build_fuzz_smoke.sh built it). Fails on any crash,
# abort or sanitizer report. Usage: run_ipc_fuzz_smoke.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src="$1"
work="$2"
seconds="${TARV_FUZZ_SECONDS:-4}"
mkdir -p "$work"
build="${TARV_FUZZ_BUILD:-}"
if [ -n "$build" ] && [ ! -x "$build/fuzz/fuzz_extension_frame" ]; then
  echo "the fuzz targets are not built in $build (scripts/build builds them where clang is installed)" >&2
  exit 1
fi
if [ -z "$build" ]; then
  build="$work/build"
  bash "$(dirname "$0")/build_fuzz_smoke.sh" "$src" "$build" fuzz_extension_frame
fi
seeds="$work/seeds_extension_frame"
rm -rf "$seeds" && mkdir -p "$seeds"
python3 - "$seeds" <<'PY'
import json, struct, sys, os
reqs = [
    {"type": "ping", "buildId": "ab" * 8, "version": "1.0"},
    {"type": "enqueue", "url": "https://example.invalid/v", "presetId": "p", "title": "a\u0001\"b\\",
     "settings": {"vCodec": "h264", "vCrf": 23}, "settingsByMode": {"av": {}}, "cookies": "# Netscape\n",
     "batchIndex": 1, "noStart": False, "selection": "all"},
    {"type": "sessionSync", "service": "YouTube", "cookies": "x\ty\n", "browser": "chrome"},
    {"type": "saveCustomPresets", "kind": "va", "presets": {" a ": {"aCodec": "aac"}}},
    {"type": "setSettings", "patch": {"defaultOutput": "/tmp", "extPrefsAt": 3}},
    {"type": "openHistoryFile", "id": "abc", "mode": "file"},
    {"type": "probeGallery", "url": "HTTP://x/y"},
]
for i, r in enumerate(reqs):
    body = json.dumps(r).encode()
    with open(os.path.join(sys.argv[1], f"req{i}"), "wb") as f:
        f.write(struct.pack("=I", len(body)) + body)
PY
mkdir -p "$work/crashes"
if ! "$build/fuzz/fuzz_extension_frame" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=60 \
     -artifact_prefix="$work/crashes/extension_frame-" "$seeds" >"$work/fuzz_extension_frame.log" 2>&1; then
  echo "fuzz_extension_frame found a problem:"
  tail -40 "$work/fuzz_extension_frame.log"
  exit 1
fi
echo "fuzz_extension_frame: $(grep -o 'Done [0-9]* runs' "$work/fuzz_extension_frame.log" | tail -1)"
