#!/usr/bin/env bash
# Runs a test program on an X server of its own: tests that read the screen back must not see other tests'
# windows on the suite's shared display.
exec xvfb-run -a -s "-screen 0 1920x1080x24" "$@"
