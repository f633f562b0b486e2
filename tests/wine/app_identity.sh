#!/usr/bin/env bash
# tarv.exe takes its taskbar identity "Tarv.Tarv" at the start of main, before any window. Wine's shell keeps
# no identity to read back (its GetCurrentProcessExplicitAppUserModelID answers E_NOTIMPL), so the identity is
# read from wine's trace of the call instead. The quickest road of the program (--version) makes no window at
# all, so the call comes before any; its answer names the version the install folder's VERSION file holds.
# usage: app_identity.sh WINE TARV_EXE VERSION
set -euo pipefail
wine="$1"
exe="$2"
version="$3"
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
tr -d '\r' <"$work/out.txt" | grep -qx "Tarv $version" || fail "tarv.exe --version did not answer Tarv $version"
echo "tarv.exe --version answers Tarv $version"
