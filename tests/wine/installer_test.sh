#!/usr/bin/env bash
# The Windows setup program installed and removed silently in the test prefix under wine, for the user who
# runs it: the program files under %LOCALAPPDATA%\Programs\Tarv with the packaged flag and the uninstaller's
# list, the user's Start menu and Desktop entries, the uninstall entry under HKCU (none for the machine) and
# the bridge's registry keys; an update run (the program's own switches) leaves the Desktop shortcut alone, and
# /NODESKTOP declines it;
# the uninstaller removes every file it installed (the folder goes with them), keeps the user's data unless
# told to purge it, and leaves another program's entries alone. What the installed program itself registers
# once its window exists (start with Windows, the context menu, the web view's folder) is left to the tests
# that start the real program from the real setup (WineSetup.*): nothing here writes it in its place.
# usage: installer_test.sh WINE SETUP_EXE [--no-update] [--loader] [--artwork DIR] [--no-path-of DIR]...
#        [--no-cache-path-of BUILD_WIN]
# --no-update leaves out the update run (it starts the installed program again, which a setup of the real
# program would do without a web-view runtime here). --loader: the setup ships a web view loader library.
# --artwork: the folder of the pictures the setup was made with (its welcome and finish pages' bitmap and its
# header's), each of which must show a picture, not one colour (ImageMagick's identify counts the colours).
# --no-path-of: a folder of the build machine (the sources, the build) that no installed file may name;
# --no-cache-path-of: the same for the dependency cache (scripts/windows-deps) that Windows build took its
# libraries and tools from.
set -euo pipefail
wine="$1"
setup="$2"
shift 2
update_run=1
loader=0
artwork=""
machine_folders=()
while [ $# -gt 0 ]; do
  case "$1" in
    --no-update) update_run=0 ;;
    --loader) loader=1 ;;
    --artwork) artwork="${2:?--artwork needs a folder}"; shift ;;
    --no-path-of) machine_folders+=("${2:?--no-path-of needs a folder}"); shift ;;
    --no-cache-path-of)
      # <cache>/cmake/tarv-win-deps-<tag>.cmake, the file the build was configured with
      deps_cmake="$(sed -n 's/^TARV_WIN_DEPS_CMAKE:[A-Z]*=//p' "${2:?--no-cache-path-of needs a build folder}/CMakeCache.txt")"
      [ -n "$deps_cmake" ] || { echo "installer_test.sh: $2 names no dependency cache" >&2; exit 2; }
      machine_folders+=("$(dirname "$(dirname "$deps_cmake")")")
      shift ;;
    *) echo "installer_test.sh: unknown argument: $1" >&2; exit 2 ;;
  esac
  shift
done
: "${WINEPREFIX:?the wine prefix of the run}"
c="$WINEPREFIX/drive_c"
user="$(id -un)"
dir="$c/users/$user/AppData/Local/Programs/Tarv"
windir="C:\\users\\$user\\AppData\\Local\\Programs\\Tarv"
menu="$c/users/$user/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Tarv.lnk"
desktop="$c/users/$user/Desktop/Tarv.lnk"
data="$c/users/$user/Documents/Tarv"
webview="$c/users/$user/AppData/Local/Tarv"
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarv'
machine_key='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\Tarv'
hosts=('HKCU\Software\Google\Chrome\NativeMessagingHosts' 'HKCU\Software\Microsoft\Edge\NativeMessagingHosts'
       'HKCU\Software\CocCoc\Browser\NativeMessagingHosts')
fail() { echo "FAIL: $*"; exit 1; }
reg_has() { "$wine" reg query "$1" ${2:+/v "$2"} >/dev/null 2>&1; }
reg_value() { "$wine" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v n="$2" '$1 == n { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'; }
# The uninstaller runs a copy of itself and returns at once: wait for its work.
wait_gone() { for _ in $(seq 300); do [ ! -e "$1" ] && return 0; sleep 0.2; done; return 1; }
uninstall() {
  "$wine" "$dir/uninstall.exe" "$@"
  wait_gone "$dir" || fail "the uninstaller left $dir"
  for _ in $(seq 100); do reg_has "$key" || break; sleep 0.1; done
}
# The prefix's own data and web view folders (other tests' files) are set aside while the uninstaller may
# purge them.
saved="$(mktemp -d)"
[ -d "$data" ] && mv "$data" "$saved/Tarv"
[ -d "$webview" ] && mv "$webview" "$saved/WebView"
restore() {
  rm -rf "$dir" "$menu" "$desktop" "$data" "$webview"
  [ -d "$saved/Tarv" ] && mv "$saved/Tarv" "$data"
  [ -d "$saved/WebView" ] && mv "$saved/WebView" "$webview"
  rm -rf "$saved"
}
trap restore EXIT
rm -rf "$dir" "$menu" "$desktop"

if [ -n "$artwork" ]; then
  for bmp in setup_welcome.bmp setup_header.bmp; do
    [ -f "$artwork/$bmp" ] || fail "no $bmp in $artwork"
    colours="$(identify -format %k "$artwork/$bmp")"
    [ "$colours" -gt 1 ] || fail "$bmp is one colour"
  done
fi

"$wine" "$setup" /S || fail "the silent install failed"
for f in tarv.exe packaged uninstall.exe uninstall.files bridge/tarv-bridge.exe bridge/com.tarvtools.tarv.json ui-react/dist/index.html; do
  [ -f "$dir/$f" ] || fail "not installed: $f"
done
if [ "$loader" = 1 ]; then
  [ -f "$dir/WebView2Loader.dll" ] || fail "the loader the setup ships is not installed"
  tr -d '\r' <"$dir/uninstall.files" | grep -qx 'F WebView2Loader.dll' || fail "the uninstaller's list lacks the loader"
fi
if [ "${#machine_folders[@]}" -gt 0 ]; then
  named=()
  while IFS= read -r -d '' f; do
    n="$({ grep -a -o -F "${machine_folders[@]/#/-e}" "$f" || true; } | wc -l)"
    [ "$n" = 0 ] || named+=("${f#"$dir/"} ($n)")
  done < <(find "$dir" -type f -print0)
  [ "${#named[@]}" = 0 ] || fail "installed files name folders of the build machine (${machine_folders[*]}): ${named[*]}"
fi
[ -f "$menu" ] || fail "no Start menu entry"
[ -f "$desktop" ] || fail "no Desktop shortcut"
[ "$(reg_value "$key" DisplayName)" = "Tarv" ] || fail "uninstall entry: DisplayName"
[ "$(reg_value "$key" InstallLocation)" = "$windir" ] || fail "uninstall entry: InstallLocation"
[ "$(reg_value "$key" QuietUninstallString)" = "\"$windir\\uninstall.exe\" /S" ] || fail "quiet uninstall"
reg_has "$machine_key" && fail "an uninstall entry for the machine"
[ -n "$(reg_value "$key" DisplayVersion)" ] || fail "uninstall entry: DisplayVersion"
for h in "${hosts[@]}"; do
  got="$("$wine" reg query "$h\\com.tarvtools.tarv" /ve 2>/dev/null | tr -d '\r' | awk '/REG_SZ/ { sub(/.*REG_SZ +/, ""); print }')"
  [ "$got" = "$windir\\bridge\\com.tarvtools.tarv.json" ] || fail "bridge key: $h holds '$got'"
done

# An update (the program's own switches): silent, no new Desktop shortcut, the browsers' keys untouched.
if [ "$update_run" = 1 ]; then
  rm -f "$desktop"
  "$wine" reg delete "${hosts[0]}\\com.tarvtools.tarv" /f >/dev/null 2>&1
  "$wine" "$setup" /SILENT /SUPPRESSMSGBOXES /NORESTART /CLOSEAPPLICATIONS /TARVUPDATE || fail "the update run failed"
  [ -f "$dir/tarv.exe" ] || fail "the update removed the program"
  [ -f "$desktop" ] && fail "the update made a Desktop shortcut"
  reg_has "${hosts[0]}\\com.tarvtools.tarv" && fail "the update wrote a browser key"

fi

# The user's data, and another program's verb on the same file type.
mkdir -p "$data"
echo '{"appTheme": "dark"}' > "$data/app_settings.json"
"$wine" reg add 'HKCU\Software\Classes\SystemFileAssociations\.mp4\shell\OtherVerb' /ve /d 'y' /f >/dev/null

uninstall /S
[ -f "$data/app_settings.json" ] || fail "the uninstaller removed the data without being asked"
[ -f "$menu" ] && fail "the Start menu entry stayed"
reg_has "$key" && fail "the uninstall entry stayed"
for h in "${hosts[@]}"; do reg_has "$h\\com.tarvtools.tarv" && fail "a bridge key stayed: $h"; done
reg_has 'HKCU\Software\Classes\SystemFileAssociations\.mp4\shell\OtherVerb' || fail "another program's verb went"
"$wine" reg delete 'HKCU\Software\Classes\SystemFileAssociations\.mp4\shell\OtherVerb' /f >/dev/null 2>&1

# Asked to purge: the data goes too. (Installed with the Desktop shortcut declined.)
rm -f "$desktop"
"$wine" "$setup" /S /NODESKTOP || fail "the second install failed"
[ -f "$menu" ] || fail "no Start menu entry after /NODESKTOP"
[ -f "$desktop" ] && fail "/NODESKTOP made a Desktop shortcut"
uninstall /S /PURGE
# The data folder goes last, after the program folder and the uninstall entry. (Any Tarv program that starts
# meanwhile, as other tests' do, makes the data folder again: what the user had in it is what must go.)
wait_gone "$data/app_settings.json" || fail "the purge kept the data"
echo "installer: ok"
