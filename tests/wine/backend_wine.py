#!/usr/bin/env python3
"""The back end's Windows programs under wine, driven from the Linux side (CTest label "wine").

Usage: backend_wine.py WINE BUILD_WIN LINUX_BUILD SCENARIO
       backend_wine.py WINE BUILD_WIN LINUX_BUILD program EXE [ARGS...]   (a GoogleTest program of build-win)

tarv-call.exe and tarv-sessions.exe of the Windows build run under wine in the test prefix (WINEPREFIX comes
from CTest); their answers are read as the Linux harness's are, and where a page method must answer the same
on both systems (the picture report) the Linux tarv-call is run on the same file as the oracle. Media is made
here by the Linux ffmpeg and exiftool. Paths reach the Windows programs as wine's Z: drive sees them.
"""
import os
import shutil
import sys
import tempfile

import wine_conversion
import wine_paths
import wine_player
import wine_tools
from wine_support import FAILURES, SCENARIO, TARV_CALL_EXE, TARV_SESSIONS_EXE, scenario_program

# Each scenario file names its scenarios by their CTest names.
SCENARIOS = {}
for area in (wine_conversion, wine_paths, wine_player, wine_tools):
    SCENARIOS.update({name[len("scenario_"):]: fn for name, fn in vars(area).items() if name.startswith("scenario_")})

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
