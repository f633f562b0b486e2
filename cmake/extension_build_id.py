#!/usr/bin/env python3
"""Writes build-id.json for a staged extension folder: the SHA-256 over the extension's files (names and
contents, in name order, build-id.json itself left out) and the commit time of the source tree in ms.
usage: build_id.py EXTENSION_FOLDER REPOSITORY"""
import hashlib
import json
import os
import subprocess
import sys

folder, repo = sys.argv[1], sys.argv[2]
digest = hashlib.sha256()
for root, dirs, files in os.walk(folder):
    dirs.sort()
    for name in sorted(files):
        path = os.path.join(root, name)
        rel = os.path.relpath(path, folder).replace(os.sep, "/")
        if rel == "build-id.json":
            continue
        digest.update(rel.encode() + b"\0")
        with open(path, "rb") as f:
            digest.update(f.read())
        digest.update(b"\0")
try:
    seconds = int(subprocess.run(["git", "-C", repo, "log", "-1", "--format=%ct"], capture_output=True, text=True,
                                 check=True).stdout.strip())
except Exception:
    seconds = 0
out = {"id": digest.hexdigest(), "builtAt": seconds * 1000}
tmp = os.path.join(folder, "build-id.json.tmp")
with open(tmp, "w") as f:
    json.dump(out, f)
os.replace(tmp, os.path.join(folder, "build-id.json"))
