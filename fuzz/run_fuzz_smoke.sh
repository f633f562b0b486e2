#!/usr/bin/env bash
# Runs each fuzz target briefly on seeds made from the test fixtures (building the targets first, in a
# separate clang build, unless TARV_FUZZ_BUILD names a folder where build_fuzz_smoke.sh built them). Fails on
# any crash, leak or sanitizer report. Usage: run_fuzz_smoke.sh SOURCE_DIR WORK_DIR
set -euo pipefail
src="$1"
work="$2"
seconds="${TARV_FUZZ_SECONDS:-4}"
mkdir -p "$work"
# The suite builds the targets once for both smoke runs and names the folder in TARV_FUZZ_BUILD.
build="${TARV_FUZZ_BUILD:-}"
if [ -n "$build" ] && [ ! -x "$build/fuzz/fuzz_gif" ]; then
  echo "the fuzz targets are not built in $build (scripts/build builds them where clang is installed)" >&2
  exit 1
fi
if [ -z "$build" ]; then
  build="$work/build"
  bash "$(dirname "$0")/build_fuzz_smoke.sh" "$src" "$build" fuzz_all
fi

seeds="$work/seeds"
rm -rf "$seeds"
mkdir -p "$seeds"
corpus="${TARV_MEDIA_CORPUS:-}"
gen="$work/gen"
mkdir -p "$gen"
# Seeds: the shared media corpus when the tests made it, else a few small files made here.
if [ -z "$corpus" ] || [ ! -d "$corpus" ]; then
  corpus="$gen"
  convert -size 24x16 gradient:red-blue -quality 80 "$gen/a.jpg"
  convert -size 24x16 gradient:red-blue -density 300 -units PixelsPerInch "$gen/a.png"
  convert -size 24x16 gradient:red-blue "BMP3:$gen/a.bmp"
  convert -size 24x16 gradient:red-blue -compress LZW "$gen/a.tif"
  ffmpeg -v error -y -f lavfi -i testsrc2=s=24x16:r=5:d=0.4 "$gen/a.gif"
  ffmpeg -v error -y -i "$gen/a.png" -c:v libwebp -lossless 1 "$gen/a.webp"
fi
declare -A pattern=([gif]="*.gif" [png]="*.png" [webp]="*.webp" [bmp]="*.bmp" [jpeg]="*.jpg" [icc]="*.icc" [raw_tiff]="*.arw *.tif" [exif]="" [image_sniff]="*.jpg *.png *.gif *.webp *.bmp" [source_timecode]="*.mp4 *.mov" [iso_stream]="*.mp4 *.mov *.mkv" [heif_boxes]="*.heic *.avif" [exif_block]="" [id3]="*.mp3")
for name in "${!pattern[@]}"; do
  mkdir -p "$seeds/$name"
  for p in ${pattern[$name]}; do
    for f in "$corpus"/$p; do
      [ -f "$f" ] && head -c 65536 "$f" >"$seeds/$name/$(basename "$f")"
    done
  done
done
# A TIFF block with a GPS directory, and an ID3 tag with a comment frame.
printf 'II*\0\10\0\0\0\1\0\45\210\4\0\1\0\0\0\32\0\0\0\0\0\0\0\1\0\1\0\2\0\2\0\0\0N\0\0\0\0\0\0\0' >"$seeds/exif_block/a"
printf 'ID3\3\0\0\0\0\0\31COMM\0\0\0\17\0\0\1eng\0\0\377\376h\0i\0\0\0' >"$seeds/id3/a"
printf 'ExposureTime=1:250\nFNumber=28:10\nGPSLatitude=48:1, 51:1, 2440:100\nGPSLongitude=2:1, 21:1, 300:100\nFlash=25\n' >"$seeds/exif/tags"
mkdir -p "$seeds/media_document"
for f in "$corpus"/*; do
  case "$f" in *.mkv|*.mp4|*.mov|*.wav|*.jpg|*.gif|*.png) ;; *) continue ;; esac
  ffprobe -v error -print_format json -show_format -show_streams -show_chapters -show_frames -read_intervals '%+#1' \
    "$f" >"$seeds/media_document/$(basename "$f").json" 2>/dev/null || true
done
[ -n "$(ls "$seeds/media_document")" ] || echo '{"streams":[{"codec_type":"video","width":4,"height":4}]}' >"$seeds/media_document/min.json"

mkdir -p "$seeds/jar_header" "$seeds/sessions_index"
printf 'img.example.com\n# Netscape HTTP Cookie File\n.example.com\tTRUE\t/\tTRUE\t0\tsessionid\tv\r\nx.com\tF\t/\tF\t0\tauth_token\tt\n' >"$seeds/jar_header/a"
printf '{"instagram": {"chrome": {"source": "Chrome", "syncedAt": "2026-01-01T00:00:00", "connectedAt": "", "revoked": false, "fingerprint": null, "login": null}}, "twitter": {"source": "Edge", "revoked": 1}}' >"$seeds/sessions_index/a"

mkdir -p "$seeds/link_card" "$seeds/gallery_answer" "$seeds/info_store" "$seeds/info_keys"
for f in "$src"/tests/download/fixtures/linkinfo/*.json; do
  { echo "http://127.0.0.1:8719/page.html"; cat "$f"; } >"$seeds/link_card/$(basename "$f")"
  { echo "http://127.0.0.1:8719/page.html"; cat "$f"; } >"$seeds/info_store/$(basename "$f")"
done
printf '[[2, {"content": "c"}], [3, "https://i/1.jpg", {"num": 1, "extension": "jpg", "width": 4}], [3, "ytdl:https://v/2", {"type": "video"}], [1, {"error": "e", "message": "login page"}]]' >"$seeds/gallery_answer/a"
printf 'https://x.com/a/status/1/video/2
{"formats": [{"url": "https://v/?expire=1700000000&oe=6553F100"}]}' >"$seeds/info_keys/a"

mkdir -p "$seeds/tool_lines"
printf 'A\n[download] Destination: /job/backup.bak' >"$seeds/tool_lines/a"
printf 'B\r[download] /job/wedding.mp4 has already been downloaded\x1b[0m\x00\x85\xe2\x80\xa8' >"$seeds/tool_lines/b"
printf '..\n[Merger] Merging formats into "/job/old.part"\n[ExtractAudio] Destination: /elsewhere/x.m4a' >"$seeds/tool_lines/c"

mkdir -p "$seeds/scrub" "$seeds/crash_log" "$seeds/queue_item" "$seeds/fault_file"
printf '/home/demo\nyt-dlp -p hunter2 --cookies /home/demo/c.txt URL\nCookie: a=b\nAuthorization: Bearer x.y\n?token=1&keep=2 sessionid=3 C:\\Users\\Demo\\x demo\n' >"$seeds/scrub/a"
printf 'C:\\Users\\Demo\n{"cookie": "x", "a": [{"path": "C:\\\\Users\\\\Demo\\\\v"}], "n": 1}' >"$seeds/scrub/b"
printf '=== 2026-12-17T07:00:00 [main] Tarv 1.2.3\nStack (most recent call last):\n  a\nstd::runtime_error: x\n\n=== 2026-12-17T07:01:00 [native] Tarv ?\n  f\nFatal signal SIGSEGV\n' >"$seeds/crash_log/a"
printf '{"endpoint": "report", "body": {"kind": "crash", "message": "m"}}' >"$seeds/queue_item/a"
printf 'Fatal exception 0xc0000005 (access violation)\n\nStack (most recent call first):\n  0x1 a.exe+0x1\nFatal exception 0xe24c4a02\n\n  0x2\n' >"$seeds/fault_file/a"

status=0
for name in gif png webp bmp jpeg icc raw_tiff exif iso_stream heif_boxes exif_block id3 media_document jar_header sessions_index image_sniff source_timecode \
    link_card gallery_answer info_store info_keys tool_lines scrub crash_log queue_item fault_file; do
  bin="$build/fuzz/fuzz_$name"
  out="$work/out_$name"
  rm -rf "$out"
  mkdir -p "$out" "$work/crashes"
  cp -r "$seeds/$name/." "$out/" 2>/dev/null || true
  if ! "$bin" -max_total_time="$seconds" -rss_limit_mb=2048 -timeout=60 -artifact_prefix="$work/crashes/${name}-" \
       "$out" >"$work/fuzz_$name.log" 2>&1; then
    echo "fuzz_$name found a problem:"
    tail -40 "$work/fuzz_$name.log"
    status=1
  else
    echo "fuzz_$name: $(grep -o 'Done [0-9]* runs' "$work/fuzz_$name.log" | tail -1)"
  fi
done
exit $status
