#!/usr/bin/env bash
# Runs a test program on an X server of its own: tests that read the screen back must not see other tests'
# windows on the suite's shared display. The server takes a free display number itself (-displayfd), so two
# programs started at the same moment never race for one (xvfb-run -a picks a number, then starts the server
# on it, and one of the two fails).
set -u
dir="$(mktemp -d)"
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 1920x1080x24 -nolisten tcp 3>"$dir/display" 2>"$dir/log" &
server=$!
# The number arrives once the server takes connections; an empty read means it ended first.
read -r number <"$dir/display"
if [ -z "${number:-}" ]; then
  echo "own_display.sh: Xvfb did not start:" >&2
  cat "$dir/log" >&2
  rm -rf "$dir"
  exit 1
fi
DISPLAY=":$number" "$@"
rc=$?
kill "$server" 2>/dev/null
wait "$server" 2>/dev/null
rm -rf "$dir"
exit $rc
