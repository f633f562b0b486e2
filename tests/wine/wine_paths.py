"""Wine scenarios: where the Windows program keeps and finds things: its state files and sessions, the
Desktop folder, the paths the page hands over, and names outside ASCII in files, install and data folders."""
import contextlib
import getpass
import json
import os
import re
import shutil
import subprocess
import time

from wine_support import (BUILD_WIN, TARV_CALL_EXE, TARV_SESSIONS_EXE, WINE, check, lines_of, linux_call,
    run, win_call, win_path)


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
    # The program's data root is its user's Documents folder (the prefix's own, see session_start.sh): the session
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


SHELL_FOLDERS = r"HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders"


def scenario_desktop_folder(work):
    """The default output folder follows the shell's Desktop: with the prefix user's Desktop moved in the shell
    folders (as a OneDrive redirection does), get_settings answers the moved folder, and again the usual one
    once the value is put back."""
    data = os.path.join(work, "data")
    os.makedirs(data)
    user = getpass.getuser()
    moved_linux = os.path.join(os.environ.get("WINEPREFIX", ""), "drive_c", "users", user, "Moved Desktop")
    os.makedirs(moved_linux, exist_ok=True)
    rc, before = run([WINE, "reg", "query", SHELL_FOLDERS, "/v", "Desktop"])
    kept = None
    for line in before.splitlines():
        parts = line.strip().split(None, 2)
        if len(parts) == 3 and parts[0] == "Desktop":
            kept = (parts[1], parts[2])
    try:
        rc, _ = run([WINE, "reg", "add", SHELL_FOLDERS, "/v", "Desktop", "/t", "REG_EXPAND_SZ", "/d",
                     "%USERPROFILE%\\Moved Desktop", "/f"])
        check(rc == 0, "the prefix's Desktop is moved")
        rc, _, settings = win_call(data, "get_settings", [])
        check(settings and settings.get("defaultOutput") == "C:\\users\\%s\\Moved Desktop" % user,
              "get_settings answers the moved Desktop: %r" % settings)
    finally:
        if kept:
            run([WINE, "reg", "add", SHELL_FOLDERS, "/v", "Desktop", "/t", kept[0], "/d", kept[1], "/f"])
        else:
            run([WINE, "reg", "delete", SHELL_FOLDERS, "/v", "Desktop", "/f"])
        shutil.rmtree(moved_linux, ignore_errors=True)
    rc, _, settings = win_call(data, "get_settings", [])
    check(settings and settings.get("defaultOutput", "").endswith("\\Desktop"),
          "with the value put back the usual Desktop again: %r" % settings)


def scenario_page_paths(work):
    """Page paths on Windows are the machine's own drives only: a share (\\\\host\\share), its \\\\?\\UNC form,
    the \\\\.\\ and \\\\?\\ device forms and device names are refused as folders, inputs, outputs and removals
    before anything opens them (the share named is a loopback address, so a fault would show as an answer, never as
    a connection outside)."""
    data = os.path.join(work, "data")
    os.makedirs(data)
    clip = os.path.join(work, "clip.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=160x120:d=1", "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", clip], check=True)
    shares = ["\\\\127.0.0.1\\share\\Videos", "\\\\?\\UNC\\127.0.0.1\\share\\Videos", "\\\\.\\Z:\\tmp",
              "\\\\?\\Z:\\tmp", "//127.0.0.1/share/Videos"]
    for folder in shares:
        rc, _, r = win_call(data, "create_directory", [folder + "\\made"])
        check(isinstance(r, dict) and r.get("ok") is False and "Folder refused" in r.get("error", ""),
              "create_directory refuses %s: %r" % (folder, r))
        rc, _, r = win_call(data, "start_video_server", [folder + "\\clip.mp4"])
        check(isinstance(r, dict) and r.get("ok") is False and r.get("url") == "",
              "start_video_server refuses %s: %r" % (folder, r))
        rc, _, r = win_call(data, "save_contact_sheet_image",
                            [{"outputPath": folder + "\\sheet.jpg", "dataUrl": "data:image/jpeg;base64,/9j/"}])
        check(isinstance(r, dict) and r.get("ok") is False and "Output refused" in r.get("error", ""),
              "save_contact_sheet_image refuses %s: %r" % (folder, r))
        rc, calls, r = win_call(data, "run_ffmpeg", ["-n -i \"%s\\clip.mp4\" \"%s\"" % (folder, win_path(
            os.path.join(work, "out.mp4")))])
        check(isinstance(r, dict) and r.get("ok") is False, "run_ffmpeg refuses the input %s: %r" % (folder, r))
        rc, calls, r = win_call(data, "run_ffmpeg", ["-n -i \"%s\" \"%s\\out.mp4\"" % (win_path(clip), folder)])
        check(isinstance(r, dict) and r.get("ok") is False, "run_ffmpeg refuses the output %s: %r" % (folder, r))
    check(not os.path.exists(os.path.join(work, "out.mp4")), "no refused run wrote its output")
    # A share that answers: wine reads \\host\share as the prefix's dosdevices/unc/host/share, the stand-in of an
    # SMB server that cannot exist here. Every page path rule refuses it before anything opens it: no folder
    # listed or stat'ed, no file read, reported, removed or served.
    unc = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "unc", "127.0.0.1")
    share = os.path.join(unc, "share")
    os.makedirs(share, exist_ok=True)
    try:
        shutil.copy(clip, os.path.join(share, "clip.mp4"))
        subprocess.run(["convert", "-size", "16x16", "xc:red", os.path.join(share, "shot_001.png")], check=True)
        rc, _, r = win_call(data, "count_images_in_folder", [win_path(share)])
        check(isinstance(r, dict) and r.get("count") == 1, "the stand-in share's folder counts on its drive: %r" % r)
        for folder in ["\\\\127.0.0.1\\share", "//127.0.0.1/share", "\\\\?\\UNC\\127.0.0.1\\share",
                       "\\??\\UNC\\127.0.0.1\\share"]:
            rc, _, r = win_call(data, "count_images_in_folder", [folder])
            check(isinstance(r, dict) and r.get("ok") is False and r.get("count") == 0,
                  "count_images_in_folder refuses %s: %r" % (folder, r))
            rc, _, r = win_call(data, "check_output_folder", [folder])
            check(isinstance(r, dict) and r.get("exists") is False, "check_output_folder refuses %s: %r" % (folder, r))
            rc, _, r = win_call(data, "delete_file", [folder + "\\clip.mp4"])
            check(isinstance(r, dict) and r.get("ok") is False, "delete_file refuses %s: %r" % (folder, r))
            rc, _, r = win_call(data, "list_media_files", [folder])
            check(isinstance(r, dict) and r.get("ok") is False and r.get("files") == [],
                  "list_media_files refuses %s: %r" % (folder, r))
            for method in ["get_local_file_info", "generate_thumbnail", "image_preview_url", "get_media_details",
                           "list_subtitle_tracks"]:
                name = "shot_001.png" if method == "image_preview_url" else "clip.mp4"
                rc, _, r = win_call(data, method, [folder + "\\" + name])
                check(isinstance(r, dict) and r.get("ok") is False, "%s refuses %s: %r" % (method, folder, r))
        check(os.path.exists(os.path.join(share, "clip.mp4")), "no page call removed the share's file")
    finally:
        shutil.rmtree(unc, ignore_errors=True)
    # Device names, in any case and with an extension, as a file or a folder, are no file of the page's.
    for device in ["NUL", "Z:\\tmp\\con", "Z:\\tmp\\NUL.mp4", "Z:\\tmp\\Com1.mp4", "z:\\tmp\\lpt1\\a.mp4",
                   "\\\\.\\NUL", "COM1.png"]:
        rc, _, r = win_call(data, "delete_file", [device])
        check(isinstance(r, dict) and r.get("ok") is False, "delete_file refuses %s: %r" % (device, r))
        rc, _, r = win_call(data, "start_video_server", [device])
        check(isinstance(r, dict) and r.get("ok") is False, "start_video_server refuses %s: %r" % (device, r))
        rc, _, r = win_call(data, "count_images_in_folder", [device])
        check(isinstance(r, dict) and r.get("ok") is False, "count_images_in_folder refuses %s: %r" % (device, r))
        rc, _, r = win_call(data, "check_output_folder", [device])
        check(isinstance(r, dict) and r.get("exists") is False, "check_output_folder refuses %s: %r" % (device, r))
    # The machine's own drive still works.
    made = os.path.join(work, "made", "deeper")
    rc, _, r = win_call(data, "create_directory", [win_path(made)])
    check(r == {"ok": True} and os.path.isdir(made), "create_directory makes a folder on a drive: %r" % r)
    rc, _, r = win_call(data, "start_video_server", [win_path(clip)])
    check(isinstance(r, dict) and r.get("ok") is True, "start_video_server grants a clip on a drive: %r" % r)


def setup_program():
    """The setup program scripts/build-windows makes (none when makensis is missing)."""
    found = [n for n in os.listdir(BUILD_WIN) if re.fullmatch(r"Tarv-Setup-[0-9.]+\.exe", n)]
    return os.path.join(BUILD_WIN, sorted(found)[-1]) if found else None


@contextlib.contextmanager
def installed_under(user_name):
    """The real setup installed silently for a prefix user folder named `user_name` (C:\\users\\<name>\\...),
    with tarv-call.exe beside the install folder, which it reads as its own (the harness takes the folder
    "stage" beside itself as the install folder): yields (tarv-call.exe, the install folder). Removed by the
    program's own uninstaller afterwards. Without a setup program, the stage's files are placed there."""
    users = os.path.join(os.environ["WINEPREFIX"], "drive_c", "users")
    root = os.path.join(users, user_name)
    shutil.rmtree(root, ignore_errors=True)
    apps = os.path.join(root, "AppData", "Local", "Programs", "Tarv")
    folder = os.path.join(apps, "stage")
    setup = setup_program()
    os.makedirs(apps)
    try:
        if setup:
            win_folder = "C:\\users\\%s\\AppData\\Local\\Programs\\Tarv\\stage" % user_name
            # /D= takes the rest of the command line as it stands, quotes included: cmd passes it unquoted.
            rc, _ = run([WINE, "cmd", "/c", "%s /S /NODESKTOP /D=%s" % (win_path(setup), win_folder)], timeout=600)
            check(rc == 0, "the setup installs into %s" % win_folder)
            for f in ("tarv.exe", "packaged", "uninstall.exe", "bin/ffprobe.exe", "bin/ffmpeg.exe"):
                check(os.path.isfile(os.path.join(folder, f)), "the setup installed %s under %s" % (f, user_name))
        else:
            print("no setup program (makensis is missing): the stage's files are placed instead", flush=True)
            shutil.copytree(os.path.join(BUILD_WIN, "stage"), folder, copy_function=os.link)
        exe = os.path.join(apps, "tarv-call.exe")
        shutil.copy2(TARV_CALL_EXE, exe)
        yield exe, folder
    finally:
        uninstaller = os.path.join(folder, "uninstall.exe")
        if setup and os.path.isfile(uninstaller):
            run([WINE, uninstaller, "/S"])
            # The uninstaller runs a copy of itself and returns at once: wait for its work.
            for _ in range(300):
                if not os.path.exists(folder):
                    break
                time.sleep(0.2)
            check(not os.path.exists(folder), "the uninstaller removed the install folder under %s" % user_name)
        shutil.rmtree(root, ignore_errors=True)


def scenario_names_outside_ascii(work):
    """The page calls that read a local file, with names outside ASCII everywhere a Windows user has them:
    the file (Ünïcødé 日本.mp4), the install folder (the setup installed under C:\\users\\José Müller 日本) and
    the data folder. Each answers ok and reads the file (its name, size, streams and specs), and so does the
    same call on an ASCII file from that install folder (the tools are started from it and in it)."""
    user = "José Müller 日本"
    with installed_under(user) as (exe, folder):
        names_outside_ascii_calls(work, exe)


def names_outside_ascii_calls(work, exe):
    data = os.path.join(work, "Données 日本")
    os.makedirs(data)
    media = os.path.join(work, "Vidéos")
    os.makedirs(media)
    named = os.path.join(media, "Ünïcødé 日本.mp4")
    plain = os.path.join(work, "clip.mp4")
    subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=2", "-f", "lavfi",
                    "-i", "sine=f=440:d=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
                    plain], check=True)
    shutil.copyfile(plain, named)
    size = os.path.getsize(plain)

    def answer(method, args):
        rc, out = run([WINE, exe, method, json.dumps(args)], {"TARV_DATA_DIR": win_path(data)})
        results = [o["result"] for o in lines_of(out) if "result" in o]
        return results[0] if results and isinstance(results[0], dict) else {}

    for path, name in ((named, "Ünïcødé 日本.mp4"), (plain, "clip.mp4")):
        wp = win_path(path)
        r = answer("get_media_details", [wp])
        general = r.get("general", {})
        check(r.get("ok") is True, "get_media_details of %s answers ok: %r" % (name, str(r)[:300]))
        check(general.get("fileName") == name, "get_media_details names %s: %r" % (name, general.get("fileName")))
        check(len(r.get("video", [])) == 1 and len(r.get("audio", [])) == 1,
              "get_media_details of %s reads one video and one audio stream" % name)
        check(str(size) in json.dumps(general.get("size")), "get_media_details of %s reads its size %d: %r" %
              (name, size, general.get("size")))

        r = answer("get_local_file_info", [wp])
        check(r.get("ok") is True, "get_local_file_info of %s answers ok: %r" % (name, str(r)[:300]))
        check(r.get("title") == name[:-4], "get_local_file_info titles %s: %r" % (name, r.get("title")))
        check(r.get("width") == 320 and r.get("height") == 240 and r.get("vcodec") and r.get("acodec"),
              "get_local_file_info of %s reads its streams: %r" % (name, str(r)[:300]))
        check((r.get("specs") or [None])[0] == "H.264", "get_local_file_info of %s has specs: %r" % (name, r.get("specs")))
        check(isinstance(r.get("thumbnail"), str) and r["thumbnail"] != "", "get_local_file_info of %s has a thumbnail" % name)

        r = answer("get_output_specs", [wp])
        check(r.get("ok") is True and (r.get("specs") or [None])[0] == "H.264",
              "get_output_specs of %s answers its specs: %r" % (name, str(r)[:300]))

        r = answer("probe_input_kinds", [[wp]])
        check(r.get("ok") is True and r.get("kinds", {}).get(wp) == "video",
              "probe_input_kinds of %s answers video: %r" % (name, str(r)[:300]))

    # A conversion into a folder that does not exist yet, named outside ASCII: the job makes the folder first.
    out = os.path.join(work, "Sortie 日本", "Ünïcødé 日本.mkv")
    args = '-y -i "%s" -c copy "%s"' % (win_path(named), win_path(out))
    rc, o = run([WINE, exe, "--timeout", "240", "--own-run", "run_ffmpeg", json.dumps([args])],
                {"TARV_DATA_DIR": win_path(data)})
    done = [c for c in lines_of(o) if c.get("callback") == "onComplete"]
    check(bool(done) and done[-1]["args"][0] is True, "run_ffmpeg into a new folder outside ASCII ends well: %r" % done)
    check(sorted(os.listdir(work)).count("Sortie 日本") == 1 and os.path.isfile(out) and os.path.getsize(out) > 1000,
          "the job made the folder Sortie 日本 and its output there: %r" % sorted(os.listdir(work)))
