"""What the wine scenarios share: the build's programs, running them under wine, the page calls and the
checks, and the readers of what they write. Imported by backend_wine.py and its scenario files."""
import json
import os
import subprocess
import sys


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


def win_call(data_dir, method, args, extra=(), env=None):
    """tarv-call.exe METHOD ARGS under wine: (exit code, callbacks, result)."""
    rc, out = run([WINE, TARV_CALL_EXE, *extra, method, json.dumps(args)],
                  dict(env or {}, TARV_DATA_DIR=win_path(data_dir)))
    objs = lines_of(out)
    results = [o["result"] for o in objs if "result" in o]
    return rc, [o for o in objs if "callback" in o], (results[0] if results else None)


def linux_call(data_dir, method, args):
    rc, out = run([LINUX_CALL, method, json.dumps(args)], {"TARV_DATA_DIR": data_dir})
    results = [o["result"] for o in lines_of(out) if "result" in o]
    return rc, (results[0] if results else None)


def strip_paths(report, path, win):
    """The report with the file's own path, folder and date of change taken out (they differ by system)."""
    text = json.dumps(report)
    for p in (path, os.path.dirname(path), win, win.rsplit("\\", 1)[0]):
        text = text.replace(json.dumps(p)[1:-1], "<path>")
    out = json.loads(text)
    if isinstance(out, dict) and isinstance(out.get("general"), dict):
        out["general"].pop("modifiedAt", None)
    return out


def check_report_as_linux(work, data, path, name):
    """The Windows program's report of a file answers ok and equals the Linux program's."""
    rc, _, win = win_call(data, "get_media_details", [win_path(path)])
    lrc, lin = linux_call(os.path.join(work, "ldata"), "get_media_details", [path])
    check(isinstance(win, dict) and win.get("ok") is True, "the Windows report of %s answers ok: %r" %
          (name, str(win)[:300]))
    a, b = strip_paths(win, path, win_path(path)), strip_paths(lin, path, win_path(path))
    if a != b:
        print(json.dumps(a, indent=1, sort_keys=True)[:4000])
        print(json.dumps(b, indent=1, sort_keys=True)[:4000])
    check(a == b, "the Windows report of %s equals the Linux one" % name)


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


def read_json(argv):
    p = subprocess.run(argv, capture_output=True, text=True)
    try:
        return json.loads(p.stdout)
    except ValueError:
        print("%s gave no JSON: %s %s" % (argv[0], p.stdout[-300:], p.stderr[-300:]), flush=True)
        return {}


def ffprobe_streams(path, kind):
    probe = read_json(["ffprobe", "-v", "error", "-print_format", "json", "-show_streams", path])
    return [s for s in probe.get("streams", []) if s.get("codec_type") == kind]


# The heavy encoders are in the ffmpeg of a full build (scripts/windows-deps --full); a light build ships without
# them, and then their cases are left out (what ships is what runs here either way). Which of the two the stage
# holds is a fact of the build (build-win/ffmpeg-tier, from the dependency file scripts/windows-deps wrote), not
# read from the encoders: a full build that lost an encoder fails here.
HEAVY = ("libaom-av1", "libsvtav1", "libx265")
# Every tier's encoders, the page's and the jobs' (and the hardware ones the encoder probe tries on Windows).
LIGHT_ENCODERS = ("libx264", "libvpx", "libvpx-vp9", "libopus", "libmp3lame", "libvorbis", "libwebp", "libopenjpeg",
                  "h264_mf", "hevc_mf", "h264_nvenc", "hevc_nvenc", "mjpeg", "png", "exr", "tiff", "bmp", "gif",
                  "aac", "flac")
TIER_ENCODERS = {"light": LIGHT_ENCODERS, "full": LIGHT_ENCODERS + HEAVY}


def shipped_tier():
    """The tier of the ffmpeg the stage ships: "full" or "light" (none when the build wrote none)."""
    path = os.path.join(BUILD_WIN, "ffmpeg-tier")
    tier = open(path).read().strip() if os.path.isfile(path) else ""
    check(tier in TIER_ENCODERS, "the build names the tier of its ffmpeg (%s): %r" % (path, tier))
    return tier


def scenario_program(exe, *extra):
    """One of the Windows test programs (GoogleTest) under wine."""
    rc, out = run([WINE, os.path.join(BUILD_WIN, exe), *extra], timeout=900)
    print(out[-4000:])
    check(rc == 0, exe + " passes")
