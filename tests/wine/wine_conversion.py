"""Wine scenarios: the picture report and the conversions of the Windows back end, read back by the Linux
readers (ffprobe, MediaInfo, exiftool, gifsicle) and, where a page method must answer the same, against the
Linux tarv-call."""
import json
import os
import re
import shutil
import subprocess
import sys

from wine_support import (CONVERSION_CASES, LINUX_BUILD, check, check_report_as_linux, ffprobe_streams,
    linux_call, page_command, read_json, shipped_tier, strip_paths, win_call, win_job, win_path)


def make_exif_jpeg(path):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x240", "-frames:v", "1",
                    "-q:v", "3", path], check=True)
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-Make=Tarvcam", "-Model=Model 9",
                    "-DateTimeOriginal=2021:06:05 10:20:30", "-GPSLatitude=48.8566", "-GPSLatitudeRef=N",
                    "-GPSLongitude=2.3522", "-GPSLongitudeRef=E", "-Orientation#=6", path], check=True)


def scenario_picture_report(work):
    """get_media_details of a JPEG with EXIF: the same report as the Linux build (camera, GPS, quality)."""
    jpeg = os.path.join(work, "photo.jpg")
    make_exif_jpeg(jpeg)
    data = os.path.join(work, "data")
    os.makedirs(data)
    rc, _, win = win_call(data, "get_media_details", [win_path(jpeg)])
    check(rc == 0 and isinstance(win, dict) and win.get("ok") is True, "the Windows report answers ok: %r" % win)
    lrc, lin = linux_call(os.path.join(work, "ldata"), "get_media_details", [jpeg])
    check(lin and lin.get("ok") is True, "the Linux report answers ok")
    text = json.dumps(win)
    for needle in ("Tarvcam", "Model 9", "48", "2.35"):
        check(needle in text, "the report names %r" % needle)
    a, b = strip_paths(win, jpeg, win_path(jpeg)), strip_paths(lin, jpeg, win_path(jpeg))
    if a != b:
        print(json.dumps(a, indent=1, sort_keys=True)[:6000])
        print(json.dumps(b, indent=1, sort_keys=True)[:6000])
    check(a == b, "the Windows report equals the Linux one")


def scenario_conversion(work):
    """A small clip converted by the Windows ffmpeg through the job runner: the job ends and names its output."""
    clip = os.path.join(work, "clip.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=d=1:s=160x120:r=10", "-f", "lavfi",
                    "-i", "sine=d=1", "-c:v", "mpeg4", "-c:a", "aac", "-shortest", clip], check=True)
    # An output name outside ASCII, in Matroska with PCM audio.
    out = os.path.join(work, "sortie \u00e9t\u00e9.mkv")
    data = os.path.join(work, "data")
    os.makedirs(data)
    args = '-y -i "%s" -c:v mpeg4 -q:v 5 -c:a pcm_s16le "%s"' % (win_path(clip), win_path(out))
    # The program's own run (MPEG-4 with "-q:v" and PCM are no command the page builds, so its allowlist refuses
    # them): the job runner is what is tested here; the page's own conversions are scenario_shipped_tools'.
    rc, callbacks, r = win_call(data, "run_ffmpeg", [args], extra=("--timeout", "240", "--own-run"))
    check(rc == 0 and r and r.get("ok") is True, "run_ffmpeg starts: %r" % r)
    names = [c["callback"] for c in callbacks]
    check("onComplete" in names, "the job ends with onComplete: %r" % names)
    done = [c for c in callbacks if c["callback"] == "onComplete"]
    check(bool(done) and done[-1]["args"][0] is True, "the job succeeded: %r" % done)
    reported = [c["args"][0] for c in callbacks if c["callback"] == "onOutputDetected" and c["args"]]
    check(reported == [win_path(out)], "the job reports its output file: %r" % reported)
    check(os.path.isfile(out) and os.path.getsize(out) > 1000, "the output file exists")
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", out],
                           capture_output=True, text=True)
    check(sorted(probe.stdout.split()) == ["mpeg4", "pcm_s16le"], "the output holds the asked streams: %r" % probe.stdout)
    # ffmpeg's own report of the output, through the job's log.
    logs = [c["args"][0] for c in callbacks if c["callback"] == "onLog" and c["args"]]
    check(any("Output #0" in l and "sortie \u00e9t\u00e9.mkv" in l for l in logs), "the job's log names the output")
    progress = [c["args"][0] for c in callbacks if c["callback"] == "onProgress"]
    check(bool(progress) and progress[-1] == 100, "progress reaches 100: %r" % progress[-3:])


def scenario_long_path(work):
    """A file whose full path is over 260 characters: reported, and converted by the Windows ffmpeg through the
    job runner into the same folder."""
    folder = work
    while len(win_path(folder)) < 300:
        folder = os.path.join(folder, "a rather long folder name %02d" % len(folder))
    os.makedirs(folder)
    clip = os.path.join(folder, "clip.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=d=1:s=160x120:r=10", "-f", "lavfi",
                    "-i", "sine=d=1", "-c:v", "mpeg4", "-c:a", "aac", "-shortest", clip], check=True)
    check(len(win_path(clip)) > 260, "the clip's path is over 260 characters: %d" % len(win_path(clip)))
    data = os.path.join(work, "data")
    os.makedirs(data)
    rc, _, report = win_call(data, "get_media_details", [win_path(clip)])
    check(rc == 0 and isinstance(report, dict) and report.get("ok") is True, "the report answers ok: %r" %
          str(report)[:400])
    text = json.dumps(report)
    check("mpeg4" in text.lower() and "aac" in text.lower(), "the report names the clip's codecs")
    out = os.path.join(folder, "sortie.mkv")
    args = '-y -i "%s" -c:v mpeg4 -q:v 5 -c:a pcm_s16le "%s"' % (win_path(clip), win_path(out))
    rc, callbacks, r = win_call(data, "run_ffmpeg", [args], extra=("--timeout", "240", "--own-run"))
    done = [c for c in callbacks if c["callback"] == "onComplete"]
    check(rc == 0 and bool(done) and done[-1]["args"][0] is True, "the conversion succeeded: %r %r" % (r, done))
    reported = [c["args"][0] for c in callbacks if c["callback"] == "onOutputDetected" and c["args"]]
    check(reported == [win_path(out)], "the job reports its output file: %r" % reported)
    probe = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", out],
                           capture_output=True, text=True)
    check(sorted(probe.stdout.split()) == ["mpeg4", "pcm_s16le"], "the output holds the asked streams: %r" % probe.stdout)


def page_ext(group, name):
    """The extension the page gives a conversion's output."""
    with open(CONVERSION_CASES) as f:
        table = json.load(f)
    return [c.get("ext", "") for c in table[group] if c["name"] == name][0]


MAKE_CORPUS = os.path.join(LINUX_BUILD, "tests", "make-reference-corpus")


def reference_corpus(work, which):
    """The corpus of the Linux reference tests ("conversions" or "readers"), made by the same program."""
    folder = os.path.join(work, which)
    p = subprocess.run([MAKE_CORPUS, which, folder], capture_output=True, text=True)
    check(p.returncode == 0, "the %s corpus is made: %s" % (which, p.stderr[-1500:]))
    return lambda name: os.path.join(folder, name)


def mediainfo_tracks(path, kind):
    doc = read_json(["mediainfo", "--Output=JSON", path])
    return [t for t in (doc.get("media") or {}).get("track", []) if t.get("@type") == kind]


def exiftool_of(path):
    doc = read_json(["exiftool", "-j", "-n", path])
    return doc[0] if isinstance(doc, list) and doc else {}


def has_rotation(stream):
    return any(sd.get("rotation", 0) != 0 for sd in stream.get("side_data_list", []))


def gif_facts(path):
    """gifsicle --info: (frames, loop count or None, delays in centiseconds)."""
    info = subprocess.run(["gifsicle", "--info", path], capture_output=True, text=True).stdout
    m = re.search(r"(\d+) images?", info)
    loop = re.search(r"loop count (\d+)", info)
    delays = [int(a) * 100 + int(b) for a, b in re.findall(r"delay (\d+)\.(\d+)s", info)]
    return (int(m.group(1)) if m else 0), (int(loop.group(1)) if loop else None), delays


def webp_facts(path):
    """webpmux -info: (frames, loop count, durations in milliseconds)."""
    info = subprocess.run(["webpmux", "-info", path], capture_output=True, text=True).stdout
    m = re.search(r"Number of frames: (\d+)", info)
    loop = re.search(r"Loop Count : (\d+)", info)
    rows = re.findall(r"^\s*\d+:\s+\d+\s+\d+\s+\w+\s+-?\d+\s+-?\d+\s+(\d+)\s", info, re.M)
    return (int(m.group(1)) if m else 0), (int(loop.group(1)) if loop else None), [int(d) for d in rows]


def shipped_ffmpeg_is_full():
    full = shipped_tier() == "full"
    if not full:
        print("the stage's ffmpeg.exe is the light build: its x265, AV1 and AVIF cases are left out", flush=True)
    return full


def scenario_conversion_reference(work):
    """The page's video conversions run by the Windows programs and tools on the Linux reference test's corpus,
    read back by the Linux readers: an MKV copy keeps every stream and the font, a program stream and AVIs with
    B-frames copy whole, an interlaced source comes out progressive, a chosen ASS track stays ASS,
    an anamorphic clip gives a GIF of its shape, a rotated phone clip stays shown upright, HDR10 stays HDR10
    through x265 and is tone-mapped to BT.709 elsewhere, and an HDR frame export is tone-mapped."""
    at = reference_corpus(work, "conversions")
    data = os.path.join(work, "data")
    os.makedirs(data)
    full = shipped_ffmpeg_is_full()

    ok, _ = win_job(data, page_command("presets", "MKV (copy streams)", at("multi.mkv"), os.path.join(work, "all")))
    check(ok, "MKV (copy streams) succeeds")
    probe = read_json(["ffprobe", "-v", "error", "-print_format", "json", "-show_streams", os.path.join(work, "all.mkv")])
    streams = probe.get("streams", [])
    kinds = [(s.get("codec_type"), s.get("codec_name"), s.get("tags", {}).get("language")) for s in streams]
    check(kinds[:4] == [("video", "h264", None), ("audio", "aac", None), ("subtitle", "subrip", "eng"),
                        ("subtitle", "ass", "fre")] and
          [s.get("tags", {}).get("filename") for s in streams if s.get("codec_type") == "attachment"]
          == ["DejaVuSans.ttf"], "every stream and the font are kept: %r" % kinds)
    # mkvmerge's WebVTT track, which this ffmpeg cannot read: left out with a line, the rest copied.
    ok, logs = win_job(data, page_command("presets", "MKV (copy streams)", at("webvtt.mkv"),
                                          os.path.join(work, "webvtt")))
    subs = ffprobe_streams(os.path.join(work, "webvtt.mkv"), "subtitle")
    check(ok and [(s.get("codec_name"), s.get("tags", {}).get("language")) for s in subs] == [("subrip", "fre")]
          and any("Subtitle track 1 (WebVTT) cannot be read" in l for l in logs),
          "a WebVTT track is left out of the copy and said so: %r" % subs)
    # A cover attachment (mkvmerge --attach-file) stays an attachment: no V_MJPEG track, the same bytes.
    ok, logs = win_job(data, page_command("presets", "MKV (copy streams)", at("cover.mka"),
                                          os.path.join(work, "cover")))
    mkv = json.loads(subprocess.run(["mkvmerge", "-J", os.path.join(work, "cover.mkv")], capture_output=True,
                                    text=True).stdout or "{}")
    check(ok and [t.get("type") for t in mkv.get("tracks", [])] == ["audio"] and
          [(a.get("file_name"), a.get("content_type"), a.get("size")) for a in mkv.get("attachments", [])]
          == [("cover.jpg", "image/jpeg", os.path.getsize(at("cover.jpg")))],
          "a cover attachment stays an attachment: %r" % mkv.get("attachments"))
    # A DVD-style program stream (mplex) copies whole: every picture packet of the source.
    def packets(path):
        p = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v", "-count_packets", "-show_entries",
                            "stream=nb_read_packets", "-of", "csv=p=0", path], capture_output=True, text=True)
        return p.stdout.strip()
    ok, logs = win_job(data, page_command("presets", "MKV (copy streams)", at("dvd.mpeg"), os.path.join(work, "dvd")))
    check(ok and packets(os.path.join(work, "dvd.mkv")) == packets(at("dvd.mpeg")) != "",
          "the program stream copies whole: %s of %s" % (packets(os.path.join(work, "dvd.mkv")), packets(at("dvd.mpeg"))))
    # AVI with B-frames (DivX 5, x264), whose packets carry no presentation times, copies whole too.
    for src in ("dx50.avi", "x264.avi"):
        stem = os.path.join(work, src.replace(".", "_"))
        ok, logs = win_job(data, page_command("presets", "MKV (copy streams)", at(src), stem))
        check(ok and packets(stem + ".mkv") == packets(at(src)) == "50" and any("[Timestamps]" in l for l in logs),
              "%s copies whole: %s of %s" % (src, packets(stem + ".mkv"), packets(at(src))))
    # An interlaced MPEG-2 (mpeg2enc) into H.264 is deinterlaced by the shipped ffmpeg: progressive, every frame.
    stem = os.path.join(work, "interlaced")
    ok, logs = win_job(data, page_command("presets", "MP4 H.264", at("interlaced.mpg"), stem))
    v = (ffprobe_streams(stem + ".mp4", "video") or [{}])[0]
    check(ok and v.get("field_order") == "progressive" and packets(stem + ".mp4") == "50" and
          any("[Interlace]" in l for l in logs), "an interlaced source comes out progressive: %r" % v.get("field_order"))
    # Songs keep their tags into MP3 and M4A, Ogg's (on the stream) as MP3's (in the file).
    for src in ("song.ogg", "song.opus", "song.mp3"):
        for name in ("MP3 audio", "M4A audio"):
            stem = os.path.join(work, "%s-%s" % (src.replace(".", "_"), page_ext("presets", name)))
            ok, _ = win_job(data, page_command("presets", name, at(src), stem))
            e = exiftool_of(stem + "." + page_ext("presets", name))
            check(ok and (e.get("Title"), e.get("Artist"), e.get("Album")) == ("Song", "Artist", "Album"),
                  "%s -> %s keeps its tags: %r" % (src, name, {k: e.get(k) for k in ("Title", "Artist", "Album")}))
    ok, _ = win_job(data, page_command("subtitles", "MKV H.264 with the second subtitle track", at("multi.mkv"),
                                       os.path.join(work, "picked")))
    subs = ffprobe_streams(os.path.join(work, "picked.mkv"), "subtitle")
    check(ok and [s.get("codec_name") for s in subs] == ["ass"], "a chosen ASS track stays ASS: %r" % subs)

    out = os.path.join(work, "ana.gif")
    ok, _ = win_job(data, "|GIF_LOCAL_PIPELINE|input=%s|output=%s" % (win_path(at("anamorphic.mp4")), win_path(out)))
    screen = re.search(r"logical screen (\d+)x(\d+)",
                       subprocess.run(["gifsicle", "--info", out], capture_output=True, text=True).stdout)
    w, h = (int(screen.group(1)), int(screen.group(2))) if screen else (0, 1)
    check(ok and abs(w / h - 16 / 9) < 0.01, "the GIF is 16:9: %dx%d" % (w, h))

    # A phone clip shown turned: upright pixels in every output, no marker left; the Matroska copy says why it
    # re-encoded.
    for name in ("MKV (copy streams)", "MP4 H.264", "WebM VP9"):
        stem = os.path.join(work, "rot-" + name.split()[0])
        ok, logs = win_job(data, page_command("presets", name, at("rotated.mp4"), stem))
        dst = stem + "." + page_ext("presets", name)
        v = (ffprobe_streams(dst, "video") or [{}])[0]
        mi = (mediainfo_tracks(dst, "Video") or [{}])[0]
        check(ok and (v.get("width"), v.get("height")) == (180, 320) and not has_rotation(v),
              "%s of a turned clip is upright 180x320: %r" % (name, {k: v.get(k) for k in ("width", "height")}))
        check((mi.get("Width"), mi.get("Height"), mi.get("Rotation", "0.000")) == ("180", "320", "0.000"),
              "%s: MediaInfo reads it upright: %r" % (name, mi))
        check(any("[Rotation]" in l for l in logs) == (name == "MKV (copy streams)"),
              "%s: the rotation line only where the copy was re-encoded" % name)

    # HDR10: H.265 keeps it (10-bit, PQ, BT.2020, mastering display and light levels, read by MediaInfo from
    # the stream); H.264 and VP9 are tone-mapped to 8-bit BT.709 and say so.
    if full:
        stem = os.path.join(work, "hdr")
        ok, _ = win_job(data, page_command("presets", "MP4 H.265 (smaller)", at("hdr10.mkv"), stem))
        v = (ffprobe_streams(stem + ".mp4", "video") or [{}])[0]
        mi = (mediainfo_tracks(stem + ".mp4", "Video") or [{}])[0]
        check(ok and (v.get("pix_fmt"), v.get("color_transfer"), v.get("color_primaries")) ==
              ("yuv420p10le", "smpte2084", "bt2020"), "H.265 keeps HDR10: %r" % v)
        check((mi.get("BitDepth"), mi.get("MasteringDisplay_Luminance"), mi.get("MaxCLL"), mi.get("MaxFALL")) ==
              ("10", "min: 0.0001 cd/m2, max: 1000 cd/m2", "1000 cd/m2", "400 cd/m2"),
              "the mastering display and light levels are kept: %r" % mi)
    for name in ("MP4 H.264", "WebM VP9"):
        stem = os.path.join(work, "sdr-" + name.split()[0])
        ok, logs = win_job(data, page_command("presets", name, at("hdr10.mkv"), stem))
        dst = stem + "." + page_ext("presets", name)
        v = (ffprobe_streams(dst, "video") or [{}])[0]
        mi = (mediainfo_tracks(dst, "Video") or [{}])[0]
        check(ok and (v.get("pix_fmt"), v.get("color_transfer"), v.get("color_primaries")) ==
              ("yuv420p", "bt709", "bt709"), "%s of HDR10 is tone-mapped 8-bit BT.709: %r" % (name, v))
        check(mi.get("BitDepth") == "8" and "MasteringDisplay_Luminance" not in mi, "%s: no HDR tags left" % name)
        check(any("tone-mapped to BT.709" in l for l in logs), "%s: the log says it was tone-mapped" % name)
    # The frame export (its time written as the page writes it), tone-mapped: near the SDR picture the clip was
    # made from, not clipped.
    frame = os.path.join(work, "frame.png")
    ok, _ = win_job(data, "|IMAGE_LOCAL_PIPELINE|input=%s|output=%s|container=png|frame_time=0.420000" %
                    (win_path(at("hdr10.mkv")), win_path(frame)))
    p = subprocess.run(["compare", "-metric", "MAE", frame, at("sdr_frame10.png"), "null:"], capture_output=True,
                       text=True)
    m = re.search(r"\(([0-9.e-]+)\)", p.stderr)
    gap = float(m.group(1)) * 255 if m else 255
    check(ok and gap < 40, "the HDR frame is tone-mapped near its SDR original: mean gap %.1f of 255" % gap)


def scenario_conversion_animations(work):
    """An animated GIF, WebP (gif2webp) or APNG (apngasm) into GIF, WebP and PNG stays animated with its frames,
    delays and loop under the Windows programs (libwebp reads and writes the animated WebP); into JPEG it gives
    its first frame."""
    at = reference_corpus(work, "conversions")
    data = os.path.join(work, "data")
    os.makedirs(data)
    # The last frame's delay differs from the one before it: the muxers' own guess would be the one before.
    delays_ms = [70] * 5 + [130] * 6 + [500]
    for src in ("anim.gif", "anim.webp", "anim.png"):
        for container in ("gif", "webp", "png", "jpeg"):
            what = "%s -> %s" % (src, container)
            dst = os.path.join(work, "%s_%s.%s" % (src.replace(".", "_"), container, "jpg" if container == "jpeg"
                                                   else container))
            ok, logs = win_job(data, page_command("pictures", container + " strip", at(src), dst))
            check(ok, what + ": the job succeeds")
            if container == "gif":
                got = gif_facts(dst)
                check(got == (12, 3, [d // 10 for d in delays_ms]), what + ": 12 frames, delays, 3 repeats: %r" % (got,))
            elif container == "webp":
                got = webp_facts(dst)
                check(got == (12, 4, delays_ms), what + ": 12 frames, durations, 4 plays: %r" % (got,))
            elif container == "png":
                e = exiftool_of(dst)
                pts = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "packet=duration_time", "-of",
                                      "csv=p=0", dst], capture_output=True, text=True).stdout.split()
                check((e.get("AnimationFrames"), e.get("AnimationPlays")) == (12, 4) and
                      [round(float(d) * 1000) for d in pts] == delays_ms, what + ": an APNG of 12 frames: %r %r" %
                      ({k: e.get(k) for k in ("AnimationFrames", "AnimationPlays")}, pts))
            else:
                v = (ffprobe_streams(dst, "video") or [{}])[0]
                check((v.get("codec_name"), v.get("width")) == ("mjpeg", 96) and
                      any("the first frame is converted" in l for l in logs), what + ": the first frame: %r" % v)
    # The GIF maker at the source's rate keeps every frame at its own delay, the last one too.
    for src in ("anim.gif", "anim.png"):
        out = os.path.join(work, "maker_%s.gif" % src.replace(".", "_"))
        ok, _ = win_job(data, "|GIF_LOCAL_PIPELINE|input=%s|output=%s|fps=0|res=0" % (win_path(at(src)), win_path(out)))
        got = gif_facts(out)
        check(ok and got[0] == 12 and got[2] == [d // 10 for d in delays_ms],
              "the GIF maker keeps %s's timing: %r" % (src, got))


def scenario_conversion_metadata(work):
    """"Keep metadata" under the Windows programs (exiv2): camera, date, GPS, XMP and the ICC profile carried
    between JPEG, PNG, WebP and TIFF, the pixels turned upright and the orientation reset, read back by the Linux
    exiftool; "strip" keeps only the profile; a folder name outside the ANSI code page; a 16-bit opaque PNG into
    TIFF keeps its profile and gains no alpha; GIF says it keeps none."""
    at = reference_corpus(work, "conversions")
    data = os.path.join(work, "data")
    os.makedirs(data)
    # Every source into every container with its metadata kept; each container once stripped.
    cases = [(ext, c, "keep") for ext in ("jpg", "png", "webp", "tiff") for c in ("jpeg", "png", "webp", "tiff")]
    cases += [("jpg", "png", "strip"), ("png", "webp", "strip"), ("webp", "tiff", "strip"), ("tiff", "jpeg", "strip")]
    for ext, container, mode in cases:
        what = "photo.%s -> %s %s" % (ext, container, mode)
        dst = os.path.join(work, "%s_%s_%s.%s" % (ext, container, mode, "jpg" if container == "jpeg" else container))
        ok, logs = win_job(data, page_command("pictures", container + " " + mode, at("photo." + ext), dst))
        e = exiftool_of(dst)
        check(ok and e.get("ProfileDescription") == "Tarv Test RGB", what + ": the profile is kept: %r" % logs[-3:])
        check((e.get("ImageWidth"), e.get("ImageHeight"), e.get("Orientation", 1)) == (240, 320, 1),
              what + ": turned upright, orientation reset: %r" %
              ({k: e.get(k) for k in ("ImageWidth", "ImageHeight", "Orientation")},))
        if mode == "keep":
            got = {k: e.get(k) for k in ("Make", "Model", "DateTimeOriginal", "Title")}
            check(got == {"Make": "TestCam", "Model": "X1", "DateTimeOriginal": "2021:05:06 07:08:09", "Title": "Tower"}
                  and abs(e.get("GPSLatitude", 0) - 48.858093) < 1e-6 and abs(e.get("GPSLongitude", 0) - 2.294694) < 1e-6,
                  what + ": camera, date, GPS and XMP kept: %r" % got)
        else:
            check(not any(k in e for k in ("Make", "GPSLatitude", "Title")), what + ": nothing but the profile")
    chunks = subprocess.run(["exiftool", "-v1", os.path.join(work, "jpg_png_keep.png")], capture_output=True,
                            text=True).stdout
    check("PNG eXIf" in chunks and "Raw profile type exif" not in chunks, "the PNG's EXIF is an eXIf chunk")

    # A user's folder whose name the ANSI code page cannot hold.
    folder = os.path.join(work, "\u0424\u043e\u0442\u043e \u5199\u771f")
    os.makedirs(folder)
    shutil.copy(at("photo.jpg"), os.path.join(folder, "photo.jpg"))
    dst = os.path.join(folder, "photo.png")
    ok, logs = win_job(data, page_command("pictures", "png keep", os.path.join(folder, "photo.jpg"), dst))
    e = exiftool_of(dst)
    check(ok and e.get("Make") == "TestCam" and e.get("Orientation", 1) == 1,
          "metadata kept in a folder named outside the ANSI code page: %r" % (logs[-4:],))

    ok, logs = win_job(data, page_command("pictures", "gif keep", at("photo.jpg"), os.path.join(work, "photo.gif")))
    check(ok and any("metadata not kept" in l for l in logs), "a GIF says it keeps no metadata: %r" % logs[-3:])
    for name, pix in (("tiff keep", "rgb24"), ("tiff 16-bit keep", "rgb48le")):
        dst = os.path.join(work, "deep_%s.tiff" % pix)
        ok, _ = win_job(data, page_command("pictures", name, at("deep.png"), dst))
        v = (ffprobe_streams(dst, "video") or [{}])[0]
        check(ok and v.get("pix_fmt") == pix and exiftool_of(dst).get("ProfileDescription") == "Linear Rec2020",
              "%s of an opaque 16-bit PNG: %s with its profile: %r" % (name, pix, v.get("pix_fmt")))


def scenario_heic(work):
    """HEIF pictures under the Windows programs (libheif with libde265 and dav1d): the reports of the Linux
    reference test's HEIC and AVIF files equal the Linux program's; a HEIC converts to every still container at
    its size and near its pixels, with its camera data kept; an AVIF grid renders whole, a turned AVIF turns; a
    damaged HEIC is corrupt, not unsupported."""
    at = reference_corpus(work, "readers")
    data = os.path.join(work, "data")
    os.makedirs(data)
    full = shipped_ffmpeg_is_full()
    for name in ("still.heic", "deep.heic", "camera.heic", "still.avif", "grid.avif", "turned.avif", "sequence.avif"):
        path = at(name)
        check_report_as_linux(work, data, path, name)
    image = ((win_call(data, "get_media_details", [win_path(at("camera.heic"))])[2] or {}).get("image") or {})
    check("Canon EOS R5" in json.dumps(image.get("camera")), "the HEIC's camera is in its report: %r" % image.get("camera"))

    containers = [("jpeg", "jpg", "mjpeg"), ("png", "png", "png"), ("webp", "webp", "webp"), ("tiff", "tiff", "tiff"),
                  ("bmp", "bmp", "bmp"), ("gif", "gif", "gif"), ("jpeg2000", "jp2", "jpeg2000"), ("exr", "exr", "exr")]
    if full:
        containers.append(("avif", "avif", "av1"))
    for container, ext, codec in containers:
        dst = os.path.join(work, "still." + ext)
        ok, logs = win_job(data, "|IMAGE_LOCAL_PIPELINE|input=%s|output=%s|container=%s" %
                           (win_path(at("still.heic")), win_path(dst), container))
        v = (ffprobe_streams(dst, "video") or [{}])[0]
        check(ok and (v.get("codec_name"), v.get("width"), v.get("height")) == (codec, 96, 64),
              "the HEIC converts to %s at 96x64: %r" % (container, v))
    # The pixels, within the loss of the HEVC encode (quality 60).
    p = subprocess.run(["compare", "-metric", "MAE", os.path.join(work, "still.png"), at("src.png"), "null:"],
                       capture_output=True, text=True)
    m = re.search(r"\(([0-9.e-]+)\)", p.stderr)
    gap = float(m.group(1)) * 255 if m else 255
    check(gap < 12, "the HEIC's pixels are its source's: mean gap %.1f of 255" % gap)
    dst = os.path.join(work, "camera.jpg")
    ok, _ = win_job(data, page_command("pictures", "jpeg keep", at("camera.heic"), dst))
    e = exiftool_of(dst)
    check(ok and (e.get("Make"), e.get("Model")) == ("Canon", "Canon EOS R5") and
          abs(e.get("GPSLatitude", 0) - 48.858222) < 1e-6, "the HEIC's camera data is kept: %r" %
          {k: e.get(k) for k in ("Make", "Model", "GPSLatitude")})
    for name, size in (("grid.avif", (256, 192)), ("turned.avif", (64, 96))):
        dst = os.path.join(work, name + ".png")
        ok, _ = win_job(data, "|IMAGE_LOCAL_PIPELINE|input=%s|output=%s|container=png" % (win_path(at(name)),
                                                                                          win_path(dst)))
        v = (ffprobe_streams(dst, "video") or [{}])[0]
        check(ok and (v.get("width"), v.get("height")) == size, "%s renders as %dx%d: %r" % ((name,) + size + (v,)))

    broken = os.path.join(work, "broken.heic")
    with open(at("still.heic"), "rb") as f, open(broken, "wb") as g:
        g.write(f.read()[:300])
    rc, _, win = win_call(data, "get_media_details", [win_path(broken)])
    lrc, lin = linux_call(os.path.join(work, "ldata"), "get_media_details", [broken])
    check(isinstance(win, dict) and win.get("ok") is False and "cannot be read by this build" not in json.dumps(win)
          and strip_paths(win, broken, win_path(broken)) == strip_paths(lin, broken, win_path(broken)),
          "a damaged HEIC is reported as the Linux program does: %r / %r" % (win, lin))


def scenario_camera_raw(work):
    """Camera RAW files under the Windows programs (libraw): a DNG of our own writing (make_dng.py, EXIF and GPS by
    exiftool) in a folder the ANSI code page cannot name is reported as the Linux program reports it, and
    converts to PNG upright at the picture's size, within a level and a half per channel of libraw's own
    dcraw_emu -w, with its camera and GPS kept."""
    data = os.path.join(work, "data")
    os.makedirs(data)
    folder = os.path.join(work, "\u0424\u043e\u0442\u043e \u5199\u771f")
    os.makedirs(folder)
    dng = os.path.join(folder, "photo.dng")
    source = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "test_support", "make_dng.py")
    subprocess.run([sys.executable, source, dng, "--orientation", "6"], check=True)
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-ExposureTime=1/250", "-FNumber=5.6", "-ISO=400",
                    "-GPSLatitude=48.8584", "-GPSLatitudeRef=N", "-GPSLongitude=2.2945", "-GPSLongitudeRef=E", dng],
                   check=True)
    reference = dng + ".ppm"
    subprocess.run(["dcraw_emu", "-w", "-Z", reference, dng], check=True)
    check_report_as_linux(work, data, dng, "photo.dng")
    image = ((win_call(data, "get_media_details", [win_path(dng)])[2] or {}).get("image") or {})
    check((image.get("format"), image.get("width"), image.get("height")) == ("Adobe DNG (RAW)", 176, 256),
          "the DNG is reported at its picture's size: %r" % {k: image.get(k) for k in ("format", "width", "height")})
    dst = os.path.join(folder, "photo.png")
    ok, logs = win_job(data, page_command("pictures", "png keep", dng, dst))
    v = (ffprobe_streams(dst, "video") or [{}])[0]
    check(ok and (v.get("width"), v.get("height")) == (176, 256), "the DNG converts upright at 176x256: %r / %r" %
          (v, logs[-3:]))
    p = subprocess.run(["convert", dst, "-depth", "8", reference, "-compose", "difference", "-composite", "-format",
                        "%[fx:mean.r*255] %[fx:mean.g*255] %[fx:mean.b*255]", "info:"], capture_output=True, text=True)
    gaps = [float(x) for x in p.stdout.split()] or [255.0]
    check(max(gaps) <= 1.5, "the DNG renders as dcraw_emu -w does: mean gaps %r" % gaps)
    e = exiftool_of(dst)
    check(e.get("Model") == "Tarv Test Sensor" and e.get("Orientation", 1) == 1 and
          abs(e.get("GPSLatitude", 0) - 48.8584) < 1e-6 and "DNGVersion" not in e,
          "the DNG's camera data is kept, upright, without its DNG tags: %r" %
          {k: e.get(k) for k in ("Model", "Orientation", "GPSLatitude", "DNGVersion")})


def scenario_cmyk(work):
    """A CMYK JPEG with a print profile (colprof from Debian's FOGRA39 data, written by ImageMagick) under the
    Windows programs (lcms2 and libjpeg-turbo): into PNG and JPEG, stripped and kept, its colours those of
    ImageMagick's conversion through the profile, no CMYK profile and no alpha, read back by the Linux tools."""
    data = os.path.join(work, "data")
    os.makedirs(data)
    at = lambda name: os.path.join(work, name)
    shutil.copy("/usr/share/color/icc/FOGRA39L.ti3", at("fogra.ti3"))
    srgb = "/usr/share/color/icc/sRGB.icc"
    for argv in (["colprof", "-ql", "-D", "Tarv FOGRA39 print", "-O", at("fogra.icc"), at("fogra")],
                 ["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=s=96x64", "-frames:v", "1", at("sharp.png")],
                 ["convert", at("sharp.png"), "-blur", "0x2", at("rgb.png")],
                 ["convert", at("rgb.png"), "-profile", srgb, "-profile", at("fogra.icc"), "-quality", "95",
                  at("print \u65e5\u672c.jpg")],
                 ["convert", at("print \u65e5\u672c.jpg"), "-profile", srgb, at("ref.png")]):
        p = subprocess.run(argv, capture_output=True, text=True)
        check(p.returncode == 0, "%s makes the fixture: %s" % (argv[0], p.stderr[-300:]))
    for container, ext, most in (("png", "png", 2.0 / 255), ("jpeg", "jpg", 0.03)):
        for mode in ("strip", "keep"):
            what = "CMYK JPEG -> %s %s" % (container, mode)
            dst = at("out_%s.%s" % (mode, ext))
            ok, logs = win_job(data, page_command("pictures", container + " " + mode, at("print \u65e5\u672c.jpg"), dst))
            check(ok and any("is CMYK: converted to sRGB through its colour profile (Tarv FOGRA39 print)" in l
                             for l in logs), what + ": converted through its profile: %r" % logs[-4:])
            e = exiftool_of(dst)
            check(e.get("ColorSpaceData") != "CMYK", what + ": no CMYK profile: %r" % e.get("ProfileDescription"))
            channels = subprocess.run(["identify", "-format", "%[channels]", dst], capture_output=True, text=True)
            check(channels.stdout == "srgb", what + ": three channels: %r" % channels.stdout)
            metric = "PAE" if container == "png" else "RMSE"
            cmp = subprocess.run(["compare", "-quiet", "-metric", metric, dst, at("ref.png"), "null:"],
                                 capture_output=True, text=True)
            m = re.search(r"\(([0-9.e+-]+)\)", cmp.stderr)
            check(m is not None and float(m.group(1)) <= most,
                  what + ": the profile's colours (%s %s)" % (metric, m.group(1) if m else cmp.stderr[-200:]))
