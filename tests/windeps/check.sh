#!/usr/bin/env bash
# Checks the Windows dependency cache of scripts/windows-deps under wine: a Windows program built through
# the cache's CMake file and linked against every library does real work with each, every program needs no
# DLL beyond the system's, and the Windows ffmpeg, ffprobe and gifsicle make, read and shrink real media.
#   bash tests/windeps/check.sh [WORK_FOLDER]
# Exits 77 (skipped) when there is no cache (${TARV_WIN_DEPS:-$HOME/.cache/tarv-win-deps}). Uses the
# caller's WINEPREFIX when set, else a prefix of its own in a temporary folder, removed at the end.
set -euo pipefail
HERE="$(cd "$(dirname "$0")" && pwd)"
REPO="$(cd "$HERE/../.." && pwd)"
CACHE="${TARV_WIN_DEPS:-$HOME/.cache/tarv-win-deps}"
# The CMake file of this checkout's recipes, when the cache holds every build of them (nothing is built here).
CMAKE_FILE="$(bash "$REPO/scripts/windows-deps" --query 2>/dev/null)" || CMAKE_FILE=""
if [ -z "$CMAKE_FILE" ] || [ ! -f "$CMAKE_FILE" ]; then
  echo "skipped: the Windows dependency cache at $CACHE lacks this checkout's builds (bash scripts/windows-deps makes them)"
  exit 77
fi

temps=()
own_prefix=0
cleanup() {
  if [ "$own_prefix" -eq 1 ]; then wineserver -k >/dev/null 2>&1 || true; fi
  if [ "${#temps[@]}" -gt 0 ]; then rm -rf "${temps[@]}"; fi
}
trap cleanup EXIT

WORK="${1:-}"
if [ -z "$WORK" ]; then
  WORK="$(mktemp -d /tmp/tarv-windeps-check.XXXXXX)"
  temps+=("$WORK")
fi
mkdir -p "$WORK"
WORK="$(cd "$WORK" && pwd)"

WINE="$(command -v wine || command -v wine64 || true)"
[ -n "$WINE" ] || { echo "wine is missing: run scripts/setup"; exit 1; }
export WINEDEBUG=-all
# No Mono or Gecko installer at prefix creation: their dialogs would wait; no menu builder (it writes menu
# entries into the real home).
export WINEDLLOVERRIDES="mscoree,mshtml,winemenubuilder.exe=d"
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX="$(mktemp -d /tmp/tarv-windeps-wine.XXXXXX)"
  export WINEPREFIX
  temps+=("$WINEPREFIX")
  own_prefix=1
  # One persistent server for the run; the first program starts wine's services, which would hold a
  # captured output open: it runs with its output thrown away.
  wineserver -p </dev/null >/dev/null 2>&1
  "$WINE" cmd /c exit </dev/null >/dev/null 2>&1
fi

fail() { echo "FAIL $*"; exit 1; }
ok() { echo "ok   $*"; }
# A Windows program's output without the carriage returns of its text mode.
win() { "$WINE" "$@" </dev/null 2>&1 | tr -d '\r'; }

# shellcheck disable=SC1090
eval "$(sed -n 's/^set(\(TARV_WIN_FFMPEG\|TARV_WIN_FFPROBE\|TARV_WIN_GIFSICLE\) "\(.*\)")$/\1="\2"/p' "$CMAKE_FILE")"
FFMPEG="$TARV_WIN_FFMPEG" FFPROBE="$TARV_WIN_FFPROBE" GIFSICLE="$TARV_WIN_GIFSICLE"

# ---- the libraries, through the CMake interface the Windows build uses ----
cmake -S "$HERE/program" -B "$WORK/program" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$REPO/cmake/mingw-w64.cmake" \
  -DCMAKE_BUILD_TYPE=Release -DTARV_WIN_DEPS_CMAKE="$CMAKE_FILE" >"$WORK/configure.log" 2>&1 ||
  { cat "$WORK/configure.log"; fail "configuring the check program"; }
cmake --build "$WORK/program" >"$WORK/build.log" 2>&1 || { cat "$WORK/build.log"; fail "building the check program"; }
ok "check program built against the cache's targets"

for exe in "$WORK/program/windeps_check.exe" "$FFMPEG" "$FFPROBE" "$GIFSICLE"; do
  dlls="$(x86_64-w64-mingw32-objdump -p "$exe" | awk '/DLL Name:/ {print $3}' | tr '\n' ' ')"
  if grep -Eiq '(^| )(lib[^ ]*|zlib1|av[a-z]*-[0-9]+|sw[a-z]*-[0-9]+)\.dll' <<<"$dlls"; then
    fail "$(basename "$exe") needs a DLL that is not the system's: $dlls"
  fi
  ok "$(basename "$exe") needs system DLLs only ($dlls)"
done

RUN="$WORK/run"
rm -rf "$RUN"
mkdir -p "$RUN"
cd "$RUN"
out="$(win "$WORK/program/windeps_check.exe")" || { echo "$out"; fail "the check program under wine"; }
echo "$out"

# ---- the tools (relative file names: the programs run in this folder) ----
first="$(win "$FFMPEG" -version | sed -n 1p)"
[[ "$first" == "ffmpeg version 5.1"* ]] || fail "ffmpeg.exe -version answered: $first"
ok "ffmpeg.exe -version: $first"

win "$FFMPEG" -v error -f lavfi -i testsrc2=size=160x120:rate=10:duration=1 -f lavfi -i sine=frequency=440:duration=1 \
  -c:v mpeg4 -q:v 5 -c:a aac -shortest -y clip.mp4 || fail "ffmpeg.exe encoding testsrc2 + sine to MP4"
probe="$(win "$FFPROBE" -v error -show_streams -show_format -of json clip.mp4)" || fail "ffprobe.exe on clip.mp4"
echo "$probe" | python3 -c '
import json, sys
d = json.load(sys.stdin)
codecs = sorted(s["codec_name"] for s in d["streams"])
assert codecs == ["aac", "mpeg4"], codecs
v = next(s for s in d["streams"] if s["codec_type"] == "video")
assert (v["width"], v["height"], v["avg_frame_rate"]) == (160, 120, "10/1"), v
assert d["format"]["format_name"].startswith("mov,mp4"), d["format"]
assert abs(float(d["format"]["duration"]) - 1.0) < 0.1, d["format"]["duration"]
' || fail "ffprobe.exe's report of clip.mp4: $probe"
ok "ffmpeg.exe encodes lavfi testsrc2 + sine to MPEG-4/AAC in MP4, ffprobe.exe reads it back"

win "$FFMPEG" -v error -i clip.mp4 -c copy -y clip.mkv || fail "ffmpeg.exe remuxing to Matroska"
[ "$(win "$FFPROBE" -v error -show_entries format=format_name -of default=nw=1:nk=1 clip.mkv)" = "matroska,webm" ] ||
  fail "ffprobe.exe on clip.mkv"
ok "ffmpeg.exe remuxes to Matroska"

# The back end's GIF chain, its motion measure and the audio spectrum graph.
win "$FFMPEG" -v error -i clip.mp4 -filter_complex \
  "fps=5:eof_action=pass,scale=-1:80:flags=lanczos,format=rgb24,split[a][b];[a]palettegen=max_colors=64[p];[b][p]paletteuse=dither=bayer" \
  -y clip.gif || fail "ffmpeg.exe making a GIF with palettegen/paletteuse"
motion="$(win "$FFMPEG" -v info -i clip.gif -vf \
  "scale=160:-2,format=gray,tblend=all_mode=difference,signalstats,metadata=print:key=lavfi.signalstats.YAVG" \
  -f null -)" || fail "ffmpeg.exe measuring motion"
grep -q 'lavfi.signalstats.YAVG=' <<<"$motion" || fail "no motion measure in: $motion"
win "$FFMPEG" -v error -i clip.mp4 -filter_complex \
  "[0:a:0]aformat=sample_fmts=fltp:sample_rates=8000:channel_layouts=mono,asetnsamples=n=400:p=0,asplit=2[a0][a1];[a0]bandpass=f=440:width_type=o:w=1.2,astats=metadata=1:reset=1,ametadata=print:key=lavfi.astats.Overall.RMS_level:file=b0.txt[o0];[a1]anull[o1]" \
  -map '[o0]' -f null - -map '[o1]' -f null - || fail "ffmpeg.exe running the spectrum graph"
grep -q 'RMS_level=' b0.txt || fail "no RMS level written by the spectrum graph"
ok "ffmpeg.exe runs the GIF, motion and spectrum filter graphs"

info="$(win "$GIFSICLE" --info clip.gif)" || fail "gifsicle.exe --info"
grep -q '5 images' <<<"$info" || fail "gifsicle.exe --info answered: $info"
win "$GIFSICLE" -O3 --lossy=40 clip.gif -o small.gif || fail "gifsicle.exe -O3 --lossy"
grep -q '5 images' <<<"$(win "$GIFSICLE" --info small.gif)" || fail "gifsicle.exe's output is not a 5-frame GIF"
ok "gifsicle.exe --info reads the GIF (5 images) and -O3 --lossy rewrites it"

# What the Linux ffmpeg writes by default (H.264/AAC, VP9/Opus) is readable by the Windows tools.
if command -v ffmpeg >/dev/null 2>&1; then
  ffmpeg -v error -f lavfi -i testsrc2=size=160x120:rate=10:duration=1 -f lavfi -i sine=duration=1 -shortest \
    -pix_fmt yuv420p -y linux.mp4 -pix_fmt yuv420p -shortest -y linux.webm
  for f in linux.mp4 linux.webm; do
    codecs="$(win "$FFPROBE" -v error -show_entries stream=codec_name -of default=nw=1:nk=1 "$f" | sort | tr '\n' ' ')"
    win "$FFMPEG" -v error -i "$f" -frames:v 1 -update 1 -y "$f.png" || fail "ffmpeg.exe decoding $f"
    [ -s "$f.png" ] || fail "no frame decoded from $f"
    ok "ffprobe.exe and ffmpeg.exe read $f from the Linux ffmpeg ($codecs)"
  done
fi
echo "windeps check: all passed"
