#!/usr/bin/env bash
# tarv.exe takes its taskbar identity "Tarv.Tarv" at the start of main, before any window. Wine's shell keeps
# no identity to read back (its GetCurrentProcessExplicitAppUserModelID answers E_NOTIMPL), so the identity is
# read from wine's trace of the call instead. The quickest road of the program (--version) makes no window at
# all, so the call comes before any.
# usage: app_identity.sh WINE TARV_EXE
set -euo pipefail
wine="$1"
exe="$2"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*"; for f in "$work"/*; do echo "== $f"; cat "$f"; done; exit 1; }

TARV_DATA_DIR="$(mktemp -d)"
export TARV_DATA_DIR
WINEDEBUG=-all,fixme+shcore "$wine" "$exe" --version >"$work/out.txt" 2>"$work/trace.txt" || true
rm -rf "$TARV_DATA_DIR"
grep -q 'SetCurrentProcessExplicitAppUserModelID L"Tarv.Tarv"' "$work/trace.txt" ||
  fail "tarv.exe did not set its taskbar identity Tarv.Tarv"
echo "the taskbar identity Tarv.Tarv is set"
