#!/bin/sh
# Starts the suite's wine session in its prefix, and gives the prefix's user folders (Desktop, Documents,
# Downloads...) folders of their own: wine links them to the real home, where the Windows programs under
# test would keep their data folder (Documents\Tarv) and the setup would put its shortcuts, in the one home
# every prefix on the machine shares (so two runs at once removed each other's data).
# usage: session_start.sh WINESERVER WINE   (WINEPREFIX in the environment)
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
