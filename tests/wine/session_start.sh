#!/bin/sh
# Starts the suite's wine session in its prefix, and gives the prefix's user folders (Desktop, Documents,
# Downloads...) folders of their own: wine links them to the real home, where the Windows programs under
# test would keep their data folder (Documents\Tarv) and the setup would put its shortcuts, in the one home
# every prefix on the machine shares (so two runs at once removed each other's data).
# Then it starts the desktop keeper (desktop_keeper.cpp), with no handle of the run's, and waits until the
# desktop is up.
# usage: session_start.sh WINESERVER WINE DESKTOP_KEEPER   (WINEPREFIX in the environment)
set -eu
: "${WINEPREFIX:?the wine prefix of the run}"
mkdir -p "$WINEPREFIX"
"$1" -p </dev/null >/dev/null 2>&1
"$2" cmd /c exit </dev/null >/dev/null 2>&1
for folder in "$WINEPREFIX"/drive_c/users/*/*; do
  if [ -L "$folder" ]; then
    rm "$folder"
    mkdir "$folder"
  fi
done

# A new prefix's first boot starts a desktop process before the prefix is complete; kept alive, that one
# never serves the shell's folder view. The session starts again on the finished prefix.
"$1" -k </dev/null >/dev/null 2>&1 || true
"$1" -w </dev/null >/dev/null 2>&1 || true
"$1" -p </dev/null >/dev/null 2>&1
rm -f "$WINEPREFIX/drive_c/desktop-keeper.ready"
"$2" "$3" 'C:\desktop-keeper.ready' </dev/null >/dev/null 2>&1 &
i=0
while [ ! -e "$WINEPREFIX/drive_c/desktop-keeper.ready" ]; do
  i=$((i + 1))
  if [ "$i" -gt 600 ]; then
    echo "session_start: the desktop keeper did not bring the desktop up in 60 s" >&2
    exit 1
  fi
  sleep 0.1
done
