"""Wine scenario: the player's page calls on the Windows back end."""
import json
import os
import subprocess

from wine_support import TARV_CALL_EXE, WINE, check, lines_of, run, win_call, win_path


def scenario_player(work):
    """The player library the setup ships (bin/libmpv-2.dll, built from Debian's mpv with our composition
    output) under wine, as tarv-call.exe opens it from its stage: available, with the composition options it
    must take; a clip made by the Linux ffmpeg played to its end without a picture (vo=null); and the
    composition open, whose swapchain wine cannot make, failing with the open's message instead of a crash or
    a hang."""
    data = os.path.join(work, "data")
    os.makedirs(data)
    clip = os.path.join(work, "clip.mkv")
    subprocess.run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=25:duration=2",
                    "-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                    "-c:a", "aac", "-shortest", clip], check=True)
    rc, _, av = win_call(data, "player_available", [])
    check(rc == 0 and isinstance(av, dict) and av.get("available") is True and av.get("reason") is None,
          "player_available answers true over the shipped library: %r" % av)
    check(isinstance(av, dict) and str(av.get("path", "")).lower().endswith("\\bin\\libmpv-2.dll"),
          "the library is the install folder's bin\\libmpv-2.dll: %r" % av)
    seq = os.path.join(work, "steps.txt")
    with open(seq, "w") as f:
        f.write("player_open %s\n" % json.dumps([{"source": win_path(clip)}]))
        f.write("player_command %s\n" % json.dumps([{"action": "play"}]))
        f.write("until 60 /state/eof=true player_state []\n")
        f.write("player_close []\n")
        f.write("player_open %s\n" % json.dumps([{"source": win_path(clip), "composition": True,
                                                  "taille": [320, 180]}]))
    rc, out = run([WINE, TARV_CALL_EXE, "--seq", win_path(seq), "--timeout", "60"], {"TARV_DATA_DIR": win_path(data)},
                  timeout=300)
    results = [o["result"] for o in lines_of(out) if "result" in o]
    check(rc == 0 and len(results) == 5, "the steps ran (rc %d): %s" % (rc, out[-2000:]))
    if len(results) < 5:
        return
    opened, played = results[0], results[2]
    check(opened.get("ok") is True and abs(opened["state"]["duration"] - 2.0) < 0.2,
          "the clip opens with its duration: %r" % opened)
    state = played.get("state", {})
    check(state.get("eof") is True and state.get("position", 0) >= state.get("duration", 99) - 0.25,
          "the clip played to its end: %r" % played)
    check(results[4] == {"ok": False, "error": "No composition swapchain"},
          "without a composition swapchain the open fails with its message: %r" % results[4])
