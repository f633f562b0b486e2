#!/usr/bin/env bash
# Builds the extension-frame fuzz target in its own clang build and runs it briefly on a few real request
# frames. Fails on any crash, abort or sanitizer report. Usage: run_ipc_fuzz_smoke.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src="$1"
work="$2"
seconds="${TARV_FUZZ_SECONDS:-4}"
mkdir -p "$work"
cmake -S "$src" -B "$work/build" -G Ninja -DCMAKE_BUILD_TYPE=Fuzz -DCMAKE_CXX_FLAGS_FUZZ="-O1 -gline-tables-only" \
  -DCMAKE_C_FLAGS_FUZZ="-O1" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTARV_FUZZ=ON \
  -DTARV_BUILD_TESTS=OFF -DTARV_BUILD_BENCH=OFF -DTARV_BUILD_GUI=OFF \
  >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
cmake --build "$work/build" --target fuzz_extension_frame -j "${TARV_BUILD_JOBS:-2}" >"$work/build.log" 2>&1 \
  || { tail -50 "$work/build.log"; exit 1; }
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
if ! "$work/build/fuzz/fuzz_extension_frame" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=10 \
     -artifact_prefix="$work/crashes/extension_frame-" "$seeds" >"$work/fuzz_extension_frame.log" 2>&1; then
  echo "fuzz_extension_frame found a problem:"
  tail -40 "$work/fuzz_extension_frame.log"
  exit 1
fi
echo "fuzz_extension_frame: $(grep -o 'Done [0-9]* runs' "$work/fuzz_extension_frame.log" | tail -1)"
