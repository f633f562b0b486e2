#!/usr/bin/env bash
# The taskbar progress reaches the system's taskbar object with the right values: with a stand-in "Tarv"
# window running, tarv-win-call.exe sets 0.4567 paused, and wine's trace of the taskbar object shows the
# paused flag (8) and 456 of 1000 (0x1c8 of 0x3e8). Also the refusals of bad input.
# usage: taskbar_trace.sh WINE TARV_WIN_CALL_EXE
set -euo pipefail
wine="$1"
exe="$2"
work="$(mktemp -d)"
cleanup() {
  [ -n "${window_pid:-}" ] && kill "$window_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; for f in "$work"/*; do echo "== $f"; cat "$f"; done; exit 1; }

# The stand-in window lives until the end of the script (the clean-up ends it), however slowly the calls below
# start on a loaded machine.
"$wine" "$exe" window 3600 >"$work/window.txt" 2>/dev/null &
window_pid=$!
until grep -q '"ready"' "$work/window.txt"; do
  kill -0 "$window_pid" 2>/dev/null || fail "the stand-in window did not start"
  sleep 0.1
done

WINEDEBUG=fixme+explorerframe "$wine" "$exe" taskbar 0.4567 paused >"$work/taskbar.txt" 2>"$work/trace.txt"
grep -qx '{"ok": true}' "$work/taskbar.txt" || fail "taskbar answer"
grep -q 'flags 8' "$work/trace.txt" || fail "no paused flag in the trace"
grep -q 'ullCompleted 1c8, ullTotal 3e8' "$work/trace.txt" || fail "no 456 of 1000 in the trace"

# A state without a value ignores the progress; an unreadable progress is refused with the conversion error.
WINEDEBUG=fixme+explorerframe "$wine" "$exe" taskbar 0.5 none >"$work/none.txt" 2>"$work/none-trace.txt"
grep -qx '{"ok": true}' "$work/none.txt" || fail "none answer"
grep -q 'ullCompleted' "$work/none-trace.txt" && fail "a value was set for state none"
"$wine" "$exe" taskbar abc normal >"$work/abc.txt" 2>/dev/null
grep -qx '{"ok": false, "reason": "could not convert string to float: '"'"'abc'"'"'"}' "$work/abc.txt" || fail "abc answer"
"$wine" "$exe" flash >"$work/flash.txt" 2>/dev/null
grep -qx '{"ok": true}' "$work/flash.txt" || fail "flash answer"
"$wine" "$exe" focus >"$work/focus.txt" 2>/dev/null
grep -qx '{"ok": true}' "$work/focus.txt" || fail "focus answer"
echo "taskbar trace: ok"
