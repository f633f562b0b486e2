#!/usr/bin/env python3
"""The back end's Windows programs under wine, driven from the Linux side (CTest label "wine").

Usage: backend_wine.py WINE BUILD_WIN LINUX_BUILD SCENARIO
       backend_wine.py WINE BUILD_WIN LINUX_BUILD program EXE [ARGS...]   (a GoogleTest program of build-win)

tarv-call.exe and tarv-sessions.exe of the Windows build run under wine in the test prefix (WINEPREFIX comes
from CTest); their answers are read as the Linux harness's are, and where a page method must answer the same
on both systems (the picture report) the Linux tarv-call is run on the same file as the oracle. Media is made
here by the Linux ffmpeg and exiftool. Paths reach the Windows programs as wine's Z: drive sees them.
"""
import getpass
import hashlib
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import zipfile

WINE, BUILD_WIN, LINUX_BUILD, SCENARIO = sys.argv[1:5]
TARV_CALL_EXE = os.path.join(BUILD_WIN, "tarv-call.exe")
TARV_SESSIONS_EXE = os.path.join(BUILD_WIN, "tarv-sessions.exe")
LINUX_CALL = os.path.join(LINUX_BUILD, "tests", "tarv-call")
FAILURES = []


def win_path(path):
    """The Windows form of a Linux path (wine maps / to Z:)."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print("FAILED: " + what, flush=True)


def lines_of(out):
    return [json.loads(line) for line in out.splitlines() if line.strip()]


def run(argv, env_extra=None, timeout=300):
    env = dict(os.environ)
    env.update(env_extra or {})
    p = subprocess.run(argv, capture_output=True, env=env, timeout=timeout)
    out = p.stdout.decode("utf-8")
    if p.returncode != 0:
        print("exit %d from %s\nstdout: %s\nstderr: %s" % (p.returncode, argv[:3], out[-2000:],
                                                          p.stderr.decode("utf-8", "replace")[-2000:]), flush=True)
    return p.returncode, out


def win_call(data_dir, method, args, extra=()):
    """tarv-call.exe METHOD ARGS under wine: (exit code, callbacks, result)."""
    rc, out = run([WINE, TARV_CALL_EXE, *extra, method, json.dumps(args)], {"TARV_DATA_DIR": win_path(data_dir)})
    objs = lines_of(out)
    results = [o["result"] for o in objs if "result" in o]
    return rc, [o for o in objs if "callback" in o], (results[0] if results else None)


def linux_call(data_dir, method, args):
    rc, out = run([LINUX_CALL, method, json.dumps(args)], {"TARV_DATA_DIR": data_dir})
    results = [o["result"] for o in lines_of(out) if "result" in o]
    return rc, (results[0] if results else None)


def scenario_state_files(work):
    """Settings, history and presets: answers, round trips with text outside ASCII, and the files on disk."""
    data = os.path.join(work, "data")
    os.makedirs(data)
    rc, _, settings = win_call(data, "get_settings", [])
    check(rc == 0 and isinstance(settings, dict) and "defaultOutput" in settings, "get_settings answers the settings")
    check(settings and settings["defaultOutput"].startswith("C:\\"), "the default output is a Windows folder")

    saved = {"outputPath": "Z:\\t\u00e9st\\\u65e5\u672c", "theme": "dark", "maxRetries": 3}
    rc, _, r = win_call(data, "save_settings", [saved])
    check(rc == 0, "save_settings answers: %r" % r)
    settings_file = os.path.join(data, "app_settings.json")
    on_disk = json.load(open(settings_file, encoding="utf-8")) if os.path.exists(settings_file) else {}
    check(on_disk.get("outputPath") == saved["outputPath"],
          "app_settings.json holds the saved text outside ASCII: %r" % on_disk)
    rc, _, r = win_call(data, "get_settings", [])
    check(r and r.get("outputPath") == saved["outputPath"], "get_settings gives the saved settings back: %r" % r)

    item = {"id": "a1", "title": "\u00c9t\u00e9 \u2014 \U0001F3AC", "url": "https://example.org/v", "type": "video"}
    rc, _, r = win_call(data, "add_to_history", [item])
    check(r == {"ok": True}, "add_to_history answers ok: %r" % r)
    rc, _, r = win_call(data, "get_history", [])
    check(r == {"ok": True, "items": [item]}, "get_history gives the entry back whole: %r" % r)
    # The same answers as the Linux build for the same calls.
    ldata = os.path.join(work, "linux-data")
    os.makedirs(ldata)
    linux_call(ldata, "add_to_history", [item])
    check(linux_call(ldata, "get_history", [])[1] == r, "get_history answers as on Linux")
    rc, _, r = win_call(data, "remove_history_item", ["a1"])
    rc, _, r = win_call(data, "get_history", [])
    check(r == {"ok": True, "items": []}, "remove_history_item removes it: %r" % r)

    presets = {"Mine \u00e9": {"format": "mp4", "crf": "23"}}
    rc, _, r = win_call(data, "save_custom_presets", [json.dumps(presets)])
    check(rc == 0, "save_custom_presets answers")
    rc, _, r = win_call(data, "load_custom_presets", [])
    lrc, _ = linux_call(ldata, "save_custom_presets", [json.dumps(presets)])
    check(r == linux_call(ldata, "load_custom_presets", [])[1], "load_custom_presets answers as on Linux: %r" % r)
    check(r and r.get("ok") is True and json.loads(r.get("data") or "null") == presets, "the preset comes back: %r" % r)

    # A corrupt state file is set aside, not lost, and the answer is the default.
    with open(os.path.join(data, "history.json"), "wb") as f:
        f.write(b"{not json")
    rc, _, r = win_call(data, "get_history", [])
    check(r == {"ok": True, "items": []}, "a corrupt history reads as empty: %r" % r)
    aside = [n for n in os.listdir(data) if n.startswith("history.corrupted-")]
    check(len(aside) == 1 and open(os.path.join(data, aside[0]), "rb").read() == b"{not json",
          "the corrupt history is kept aside: %r" % os.listdir(data))


def make_exif_jpeg(path):
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x240", "-frames:v", "1",
                    "-q:v", "3", path], check=True)
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-Make=Tarvcam", "-Model=Model 9",
                    "-DateTimeOriginal=2021:06:05 10:20:30", "-GPSLatitude=48.8566", "-GPSLatitudeRef=N",
                    "-GPSLongitude=2.3522", "-GPSLongitudeRef=E", "-Orientation#=6", path], check=True)


def strip_paths(report, path, win):
    """The report with the file's own path, folder and date of change taken out (they differ by system)."""
    text = json.dumps(report)
    for p in (path, os.path.dirname(path), win, win.rsplit("\\", 1)[0]):
        text = text.replace(json.dumps(p)[1:-1], "<path>")
    out = json.loads(text)
    if isinstance(out, dict) and isinstance(out.get("general"), dict):
        out["general"].pop("modifiedAt", None)
    return out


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
    # Matroska: the Windows ffmpeg of the tests is a small build with the muxers the fixtures use.
    out = os.path.join(work, "sortie \u00e9t\u00e9.mkv")
    data = os.path.join(work, "data")
    os.makedirs(data)
    args = '-y -i "%s" -c:v mpeg4 -q:v 5 -c:a pcm_s16le "%s"' % (win_path(clip), win_path(out))
    # The program's own run (the small test ffmpeg has none of the page's encoders): the runner is what is tested.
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


CONVERSION_CASES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "ui", "tests", "fixtures",
                                "conversion_cases.json")


def page_command(group, name, src, out):
    """The page's own command of a conversion (the table its unit tests keep equal to its builders)."""
    with open(CONVERSION_CASES) as f:
        table = json.load(f)
    cmd = [c["command"] for c in table[group] if c["name"] == name][0]
    return cmd.replace("{input}", win_path(src)).replace("{output}", win_path(out))


def win_job(data, command):
    """One job command through start_download under wine: (succeeded, log lines)."""
    rc, callbacks, r = win_call(data, "start_download", [command], extra=("--timeout", "600"))
    done = [c for c in callbacks if c["callback"] == "onComplete"]
    logs = [c["args"][0] for c in callbacks if c["callback"] == "onLog" and c["args"]]
    ok = rc == 0 and bool(done) and done[-1]["args"][0] is True
    if not ok:
        print("job failed: %r\n%s" % (r, "\n".join(logs[-30:])), flush=True)
    return ok, logs


def scenario_conversion_reference(work):
    """The page's conversion commands run by the Windows programs and tools, read back by the Linux readers: an
    MKV copy keeps every stream and the font, an animated GIF keeps its frames, delays and loop, an anamorphic
    clip gives a GIF of its shape; a build without the metadata and WebP libraries says so instead of keeping
    nothing silently."""
    data = os.path.join(work, "data")
    os.makedirs(data)
    sh = lambda *argv: subprocess.run(list(argv), check=True, capture_output=True)
    clip = os.path.join(work, "clip.mp4")
    sh("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=d=1:s=160x120:r=10", "-f", "lavfi", "-i",
       "sine=d=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip)
    with open(os.path.join(work, "s.srt"), "w") as f:
        f.write("1\n00:00:00,000 --> 00:00:00,800\nHello\n\n")
    with open(os.path.join(work, "s.ass"), "w") as f:
        f.write("[Script Info]\nScriptType: v4.00+\n\n[Events]\nFormat: Layer, Start, End, Style, Text\n"
                "Dialogue: 0,0:00:00.00,0:00:00.80,Default,{\\b1}Styled\n")
    multi = os.path.join(work, "multi.mkv")
    sh("mkvmerge", "-q", "-o", multi, clip, os.path.join(work, "s.srt"), os.path.join(work, "s.ass"),
       "--attachment-mime-type", "font/ttf", "--attach-file", "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf")
    ok, _ = win_job(data, page_command("presets", "MKV (copy streams)", multi, os.path.join(work, "all")))
    check(ok, "MKV (copy streams) succeeds")
    probe = json.loads(subprocess.run(["ffprobe", "-v", "error", "-print_format", "json", "-show_streams",
                                       os.path.join(work, "all.mkv")], capture_output=True, text=True).stdout or "{}")
    kinds = [(s.get("codec_type"), s.get("codec_name")) for s in probe.get("streams", [])]
    check(kinds[:4] == [("video", "h264"), ("audio", "aac"), ("subtitle", "subrip"), ("subtitle", "ass")] and
          [s.get("tags", {}).get("filename") for s in probe.get("streams", []) if s.get("codec_type") == "attachment"]
          == ["DejaVuSans.ttf"], "every stream and the font are kept: %r" % kinds)

    gif = os.path.join(work, "anim.gif")
    sh("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=96x64:r=10:d=1.2", "-vf",
       "split[a][b];[a]palettegen[p];[b][p]paletteuse", os.path.join(work, "base.gif"))
    sh("gifsicle", "--loopcount=3", os.path.join(work, "base.gif"), "-d", "7", "#0-4", "-d", "13", "#5-11", "-o", gif)
    out = os.path.join(work, "again.gif")
    ok, logs = win_job(data, page_command("pictures", "gif strip", gif, out))
    check(ok and any("every frame is kept" in l for l in logs), "the animated GIF converts as an animation")
    info = subprocess.run(["gifsicle", "--info", out], capture_output=True, text=True).stdout
    delays = [l.split("delay ")[1].split()[0] for l in info.splitlines() if "delay " in l]
    check("12 images" in info and "loop count 3" in info and delays == ["0.07s"] * 5 + ["0.13s"] * 7,
          "12 frames, their delays and the loop: %r" % info[:400])

    ana = os.path.join(work, "anamorphic.mp4")
    sh("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=720x576:r=10:d=1", "-vf", "setsar=64/45",
       "-c:v", "libx264", "-pix_fmt", "yuv420p", ana)
    out = os.path.join(work, "ana.gif")
    ok, _ = win_job(data, "|GIF_LOCAL_PIPELINE|input=%s|output=%s" % (win_path(ana), win_path(out)))
    screen = [l for l in subprocess.run(["gifsicle", "--info", out], capture_output=True, text=True).stdout.splitlines()
              if "logical screen" in l]
    w, h = (int(x) for x in screen[0].split()[-1].split("x")) if screen else (0, 1)
    check(ok and abs(w / h - 16 / 9) < 0.01, "the GIF is 16:9: %dx%d" % (w, h))

    photo = os.path.join(work, "photo.jpg")
    sh("ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x240", "-frames:v", "1", photo)
    sh("exiftool", "-q", "-overwrite_original", "-Make=TestCam", photo)
    out = os.path.join(work, "photo.png")
    ok, logs = win_job(data, page_command("pictures", "png keep", photo, out))
    kept = subprocess.run(["exiftool", "-s3", "-Make", out], capture_output=True, text=True).stdout.strip()
    if kept != "TestCam":
        # A build without exiv2: the picture converts, and the job says that its metadata was not kept.
        check(ok and any("no metadata library" in l for l in logs), "without exiv2 the job says so: %r" % logs[-5:])
    webp = os.path.join(work, "anim.webp")
    sh("gif2webp", "-quiet", gif, "-o", webp)
    ok, logs = win_job(data, page_command("pictures", "gif strip", webp, os.path.join(work, "from_webp.gif")))
    if not ok:
        check(any("no WebP library" in l for l in logs), "without libwebp the job says so: %r" % logs[-5:])
    else:
        info = subprocess.run(["gifsicle", "--info", os.path.join(work, "from_webp.gif")], capture_output=True,
                              text=True).stdout
        check("12 images" in info, "the animated WebP stays animated: %r" % info[:200])


def scenario_sessions(work):
    """Stored browser sessions protected with DPAPI: pushed, listed, read back for a run; never on disk in clear."""
    jar = os.path.join(work, "cookies.txt")
    secret = "s3cr3t-" + os.urandom(6).hex()
    with open(jar, "w") as f:
        f.write("# Netscape HTTP Cookie File\n"
                ".youtube.com\tTRUE\t/\tTRUE\t2147483647\tSID\t%s\n"
                ".youtube.com\tTRUE\t/\tTRUE\t2147483647\t__Secure-3PSID\t%s\n"
                ".youtube.com\tTRUE\t/\tTRUE\t2147483647\tLOGIN_INFO\t%s\n" % (secret, secret, secret))
    rc, out = run([WINE, TARV_SESSIONS_EXE, "forget", "youtube"])
    rc, out = run([WINE, TARV_SESSIONS_EXE, "push", "youtube:chrome:" + win_path(jar)])
    pushed = lines_of(out)
    check(rc == 0 and pushed and pushed[0].get("stored") is True, "the session is stored: %r" % pushed)
    rc, out = run([WINE, TARV_SESSIONS_EXE, "states"])
    states = lines_of(out)
    check(rc == 0 and states and "youtube" in json.dumps(states[0]["browser_sessions"]), "states list it: %r" % states)
    # A YouTube run takes the stored session on its anonymous try (the first goes through the browser rule).
    rc, out = run([WINE, TARV_SESSIONS_EXE, "source", "https://www.youtube.com/watch?v=x", "--youtube-anonymous"])
    src = lines_of(out)
    check(rc == 0 and src and src[0].get("kind") == "snapshot" and src[0].get("cookies_txt"),
          "a run's cookie source reads it back: %r" % src)
    # The program's data root is its user's Documents folder, which wine links to the Linux home: the session
    # is stored there, and nothing there holds the cookie values in clear.
    documents = os.path.join(os.environ.get("WINEPREFIX", ""), "drive_c", "users", getpass.getuser(), "Documents")
    root_dir = os.path.join(os.path.realpath(documents), "Tarv")
    stored = os.listdir(os.path.join(root_dir, "sessions")) if os.path.isdir(os.path.join(root_dir, "sessions")) else []
    check(any(n.startswith("youtube.") for n in stored), "the session is stored under %s: %r" % (root_dir, stored))
    found = []
    for root, dirs, files in os.walk(root_dir):
        dirs[:] = [d for d in dirs if d != "bin"]
        for n in files:
            try:
                if secret.encode() in open(os.path.join(root, n), "rb").read():
                    found.append(os.path.join(root, n))
            except OSError:
                pass
    check(not found, "no file holds the cookies in clear: %r" % found)
    rc, out = run([WINE, TARV_SESSIONS_EXE, "forget", "youtube"])
    left = os.listdir(os.path.join(root_dir, "sessions")) if os.path.isdir(os.path.join(root_dir, "sessions")) else []
    check(not any(n.startswith("youtube.") for n in left), "forget removes the stored session: %r" % left)


def prefix_user_root():
    """The Windows program's per-user data root in the test prefix (Documents/Tarv, which wine links to the home)."""
    documents = os.path.join(os.environ.get("WINEPREFIX", ""), "drive_c", "users", getpass.getuser(), "Documents")
    return os.path.join(os.path.realpath(documents), "Tarv")


class ReleaseServer:
    """A loopback server in the tools' release layout: the release listing of yt-dlp, its yt-dlp_win.zip and its
    SHA2-256SUMS, and the media of a link."""

    def __init__(self, archive, media):
        self.archive, self.media, self.sums = archive, media, hashlib.sha256(archive).hexdigest() + "  yt-dlp_win.zip\n"
        self.tag = "2025.06.30"
        server = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                base = "http://127.0.0.1:%d" % server.httpd.server_address[1]
                if self.path == "/repos/yt-dlp/yt-dlp/releases/latest":
                    body = json.dumps({"tag_name": server.tag, "assets": [
                        {"name": "yt-dlp_win.zip", "browser_download_url": base + "/download/yt-dlp_win.zip",
                         "size": len(server.archive)},
                        {"name": "SHA2-256SUMS", "browser_download_url": base + "/download/SHA2-256SUMS"}]}).encode()
                elif self.path == "/download/yt-dlp_win.zip":
                    body = server.archive
                elif self.path == "/download/SHA2-256SUMS":
                    body = server.sums.encode()
                elif self.path == "/media/clip.mp4":
                    body = server.media
                else:
                    self.send_error(404)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d" % self.httpd.server_address[1]

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def scenario_first_use(work):
    """yt-dlp installed on first use: with an empty per-user bin the first download job installs yt-dlp from a
    loopback release server (checksum verified) and finishes; a wrong checksum and a server that is down end
    the job with a clear message and leave no tool behind."""
    standin = os.path.join(BUILD_WIN, "tests", "windows", "ytdlp_standin.exe")
    check(os.path.isfile(standin), "the stand-in yt-dlp.exe is built: " + standin)
    if FAILURES:
        return
    archive = os.path.join(work, "yt-dlp_win.zip")
    with zipfile.ZipFile(archive, "w", zipfile.ZIP_DEFLATED) as z:
        z.write(standin, "yt-dlp.exe")
        z.writestr("_internal/base_library.txt", "the folder build's own files")
    clip = os.path.join(work, "clip.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=d=1:s=160x120:r=10",
                    "-c:v", "mpeg4", clip], check=True)
    server = ReleaseServer(open(archive, "rb").read(), open(clip, "rb").read())
    # The per-user tool folder of the prefix user, emptied for the test and given back afterwards.
    bin_dir = os.path.join(prefix_user_root(), "bin")
    kept = os.path.join(work, "bin-kept")
    if os.path.isdir(bin_dir):
        shutil.move(bin_dir, kept)
    try:
        out_dir = os.path.join(work, "out")
        os.makedirs(out_dir)

        def download(data_name, api):
            data = os.path.join(work, data_name)
            os.makedirs(data)
            cmd = 'yt-dlp -f mp4 -o "%s" %s/media/clip.mp4' % (win_path(os.path.join(out_dir, "%(title)s.%(ext)s")),
                                                                 server.url)
            rc, callbacks, r = win_call(data, "start_download", [cmd],
                                        extra=("--allow-loopback-http", "--release-api", api, "--timeout", "240"))
            logs = [c["args"][0] for c in callbacks if c["callback"] == "onLog" and c["args"]]
            done = [c["args"] for c in callbacks if c["callback"] == "onComplete"]
            check(rc == 0 and r == {"ok": True}, "start_download answers at once: %r" % r)
            check(len(done) == 1, "the job ends once: %r" % done)
            check(not any("error 2" in l or "cannot run" in l for l in logs), "no start failure of a missing program")
            return logs, (done[0] if done else None)

        def left_in_bin():
            return sorted(os.listdir(bin_dir)) if os.path.isdir(bin_dir) else []

        # A checksum list that does not match the archive: refused, nothing installed.
        server.sums = "0" * 64 + "  yt-dlp_win.zip\n"
        logs, done = download("data-mismatch", server.url)
        check(done is not None and done[0] is False, "the job fails: %r" % done)
        want = "[Error] yt-dlp is not installed and could not be installed: SHA-256 mismatch for yt-dlp_win.zip 2025.06.30"
        check(want in logs, "the job says why: %r" % logs[-6:])
        check(left_in_bin() == [], "no tool and no work folder left: %r" % left_in_bin())

        # A release server that is down: the job fails with the reason, nothing installed.
        down = "http://127.0.0.1:%d" % free_port()
        logs, done = download("data-down", down)
        check(done is not None and done[0] is False, "the job fails when the server is down: %r" % done)
        reason = [l for l in logs if l.startswith("[Error] yt-dlp is not installed and could not be installed: ")]
        check(len(reason) == 1 and len(reason[0]) > 62, "the job says the tool could not be installed: %r" % logs[-6:])
        check(left_in_bin() == [], "nothing left after a failed fetch: %r" % left_in_bin())

        # The release as published: installed (its checksum verified), then the job downloads the link with it.
        server.sums = hashlib.sha256(server.archive).hexdigest() + "  yt-dlp_win.zip\n"
        logs, done = download("data-ok", server.url)
        check(done is not None and done[0] is True, "the job succeeds: %r" % (logs[-8:],))
        check("[Tools] yt-dlp is not installed yet: installing it from its latest release" in logs,
              "the page's log shows the installation: %r" % logs[:6])
        check(any(l.startswith("[Tools] Downloading yt-dlp_win.zip: 100%") for l in logs), "and its download")
        check("[Tools] yt-dlp 2025.06.30 installed (SHA-256 verified)" in logs, "and its end: %r" % logs[:10])
        got = os.path.join(out_dir, "clip.mp4")
        check(os.path.isfile(got) and open(got, "rb").read() == server.media, "the link's file is downloaded")
        check(left_in_bin() == ["yt-dlp"], "the folder build alone is in the tool folder: %r" % left_in_bin())
        check(os.path.isfile(os.path.join(bin_dir, "yt-dlp", "yt-dlp.exe")), "yt-dlp.exe is in its folder build")
        # A second job uses the installed tool: no release request, no installation line.
        server.tag = "2099.01.01"
        os.remove(got)
        logs, done = download("data-again", server.url)
        check(done is not None and done[0] is True and not any(l.startswith("[Tools]") for l in logs),
              "a second job runs the installed yt-dlp: %r" % logs[:4])
    finally:
        server.close()
        shutil.rmtree(bin_dir, ignore_errors=True)
        if os.path.isdir(kept):
            shutil.move(kept, bin_dir)


def free_port():
    import socket
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stage_tool(name):
    """A tool as the setup ships it (the stage's bin folder, which the setup program packs)."""
    return os.path.join(BUILD_WIN, "stage", "bin", name + ".exe")


def probe_codecs(path):
    """The codec of each stream of a file, read by the Linux ffprobe (an independent reader)."""
    p = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0", path],
                       capture_output=True, text=True)
    return sorted(p.stdout.split())


def scenario_shipped_tools(work):
    """The ffmpeg.exe, ffprobe.exe and gifsicle.exe the setup ships, under wine: their encoders and filters, the
    page's conversions through the job runner, the media report of the containers a Windows user has, and a GIF
    made with a palette and shrunk by gifsicle."""
    ffmpeg, ffprobe = stage_tool("ffmpeg"), stage_tool("ffprobe")
    rc, out = run([WINE, ffmpeg, "-hide_banner", "-encoders"])
    encoders = {l.split()[1] for l in out.splitlines() if len(l.split()) > 1 and len(l.split()[0]) == 6}
    # The heavy encoders are in the ffmpeg of a full build (scripts/windows-deps --full); a light build ships
    # without them, and then their cases are left out here (what ships is what runs here either way).
    heavy = {"libx265", "libaom-av1", "libsvtav1"}
    full = heavy <= encoders
    if not full:
        print("the stage's ffmpeg.exe is the light build: the x265, AV1 and AVIF cases are left out", flush=True)
    for e in ("libx264", "libvpx", "libvpx-vp9", "libopus", "libmp3lame", "libvorbis", "libwebp", "libopenjpeg",
              "h264_mf", "hevc_mf", "h264_nvenc", "hevc_nvenc", "mjpeg", "png", "exr", "tiff", "bmp", "gif", "aac",
              "flac") + (tuple(sorted(heavy)) if full else ()):
        check(e in encoders, "ffmpeg.exe -encoders lists " + e)
    rc, out = run([WINE, ffmpeg, "-hide_banner", "-filters"])
    filters = {l.split()[1] for l in out.splitlines() if len(l.split()) > 1}
    for f in ("zscale", "tonemap", "subtitles", "drawtext", "palettegen", "paletteuse", "scale", "overlay"):
        check(f in filters, "ffmpeg.exe -filters lists " + f)
    rc, out = run([WINE, ffmpeg, "-hide_banner", "-decoders"])
    check(" libdav1d " in out, "AV1 is decoded by dav1d")
    rc, out = run([WINE, ffmpeg, "-hide_banner", "-protocols"])
    check("https" in out.split(), "ffmpeg.exe speaks https (Windows' own TLS)")

    # The page's conversions through tarv-call.exe's job runner (start_download with the page's command).
    clip = os.path.join(work, "clip.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=d=1:s=160x120:r=10", "-f", "lavfi",
                    "-i", "sine=d=1", "-c:v", "mpeg4", "-c:a", "aac", "-shortest", clip], check=True)
    data = os.path.join(work, "data")
    os.makedirs(data)
    cases = [
        # (what, arguments between the input and the output, output name, codecs read back)
        ("the page's default H.264", "-c:v libx264 -preset medium -crf 21 -pix_fmt yuv420p -c:a aac -b:a 192k "
         "-movflags +faststart -map 0:v:0? -map 0:a?", "h264.mp4", ["aac", "h264"]),
        ("H.265", "-c:v libx265 -preset medium -crf 26 -pix_fmt yuv420p -c:a aac -b:a 160k -movflags +faststart",
         "h265.mp4", ["aac", "hevc"]),
        ("H.265 10-bit (the hardware fallback's)", "-c:v libx265 -preset fast -pix_fmt yuv420p10le -an", "h265-10.mkv",
         ["hevc"]),
        ("VP9 and Opus", "-c:v libvpx-vp9 -crf 32 -b:v 0 -row-mt 1 -c:a libopus -b:a 128k", "vp9.webm",
         ["opus", "vp9"]),
        ("AV1 (SVT)", "-c:v libsvtav1 -crf 35 -preset 8 -c:a libopus -b:a 96k", "av1.webm", ["av1", "opus"]),
        ("MP3", "-vn -c:a libmp3lame -b:a 192k", "audio.mp3", ["mp3"]),
        ("Vorbis", "-vn -c:a libvorbis", "audio.ogg", ["vorbis"]),
        ("WebP", "-frames:v 1 -c:v libwebp -lossless 0 -quality 80 -compression_level 6 -preset none", "still.webp",
         ["webp"]),
        ("AVIF (libaom)", "-frames:v 1 -c:v libaom-av1 -crf 30 -still-picture 1 -pix_fmt yuv420p10le", "still.avif",
         ["av1"]),
        ("JPEG 2000", "-frames:v 1 -c:v libopenjpeg -compression_level 50 -irreversible 0", "still.jp2",
         ["jpeg2000"]),
    ]
    for what, args, name, codecs in cases:
        if not full and any(e in args.split() for e in heavy):
            continue
        out = os.path.join(work, name)
        cmd = 'ffmpeg -n -i "%s" %s "%s"' % (win_path(clip), args, win_path(out))
        rc, callbacks, r = win_call(data, "start_download", [cmd], extra=("--timeout", "600"))
        done = [c["args"] for c in callbacks if c["callback"] == "onComplete"]
        ok = bool(done) and done[-1][0] is True
        if not ok:
            print("\n".join(c["args"][0] for c in callbacks if c["callback"] == "onLog")[-3000:])
        check(ok, "%s: the job succeeds: %r" % (what, done))
        check(os.path.isfile(out) and probe_codecs(out) == codecs,
              "%s: the output holds %r: %r" % (what, codecs, os.path.isfile(out) and probe_codecs(out)))

    # The report of the containers the Linux program reads: AVI, WMV, FLV and MPEG-TS, the same as on Linux.
    made = {
        "clip.avi": [],
        "clip.wmv": [],
        "clip.flv": [],
        "clip.ts": [],
    }
    for name, extra in made.items():
        path = os.path.join(work, name)
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=d=1:s=160x120:r=10", "-f",
                        "lavfi", "-i", "sine=d=1", "-shortest", *extra, path], check=True)
        rc, out = run([WINE, ffprobe, "-v", "error", "-show_entries", "stream=codec_name", "-of", "csv=p=0",
                       win_path(path)])
        check(rc == 0 and sorted(out.split()) == probe_codecs(path),
              "ffprobe.exe reads %s as the Linux ffprobe does: %r" % (name, out.split()))
        rc, _, win = win_call(data, "get_media_details", [win_path(path)])
        lrc, lin = linux_call(os.path.join(work, "ldata"), "get_media_details", [path])
        check(isinstance(win, dict) and win.get("ok") is True, "the Windows report of %s answers ok: %r" %
              (name, str(win)[:300]))
        a, b = strip_paths(win, path, win_path(path)), strip_paths(lin, path, win_path(path))
        if a != b:
            print(json.dumps(a, indent=1, sort_keys=True)[:4000])
            print(json.dumps(b, indent=1, sort_keys=True)[:4000])
        check(a == b, "the Windows report of %s equals the Linux one" % name)

    # A GIF with its palette, shrunk by gifsicle (the GIF conversion's three steps).
    gif = os.path.join(work, "anim.gif")
    params = {"input_path": win_path(clip), "output_path": win_path(gif), "fps": "10", "height": "96",
              "colors": "64", "lossy": "30"}
    rc, callbacks, r = win_call(data, "run_gif_conversion", [params], extra=("--timeout", "300"))
    logs = [c["args"][0] for c in callbacks if c["callback"] == "onLog" and c["args"]]
    check(isinstance(r, dict) and r.get("ok") is True, "the GIF conversion succeeds: %r" % (r, logs[-5:]))
    check(any("Optimizing" in l for l in logs), "gifsicle.exe shrinks it: %r" % logs[-5:])
    info = subprocess.run(["gifsicle", "--info", gif], capture_output=True, text=True).stdout if os.path.isfile(gif) else ""
    check("10 images" in info and "96" in info, "the GIF has 10 frames of height 96: %r" % info[:300])


def scenario_program(exe, *extra):
    """One of the Windows test programs (GoogleTest) under wine."""
    rc, out = run([WINE, os.path.join(BUILD_WIN, exe), *extra], timeout=900)
    print(out[-4000:])
    check(rc == 0, exe + " passes")


SCENARIOS = {
    "state_files": scenario_state_files,
    "picture_report": scenario_picture_report,
    "conversion": scenario_conversion,
    "conversion_reference": scenario_conversion_reference,
    "sessions": scenario_sessions,
    "first_use": scenario_first_use,
    "shipped_tools": scenario_shipped_tools,
}

if __name__ == "__main__":
    for needed in (TARV_CALL_EXE, TARV_SESSIONS_EXE):
        if not os.path.isfile(needed):
            print("%s is missing: run scripts/build-windows first" % needed)
            sys.exit(1)
    if SCENARIO == "program":
        scenario_program(*sys.argv[5:])
    else:
        work = tempfile.mkdtemp(prefix="tarv-wine-")
        try:
            SCENARIOS[SCENARIO](work)
        finally:
            shutil.rmtree(work, ignore_errors=True)
    if FAILURES:
        print("%d check(s) failed" % len(FAILURES))
        sys.exit(1)
    print("all checks passed")
