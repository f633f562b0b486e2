# The scrubber's rules after the masking step, in python3's re: the oracle of the differential test and the
# outside side of bench_diagnostics. Input on stdin: {"text", "home", "rules": [[pattern, replacement]...],
# "users"}; output: the scrubbed text as JSON; with "timed": true, {"text", "seconds" the rules took}.
import json, re, sys, time
d = json.loads(sys.stdin.read())
text, home = d["text"], d["home"]
t0 = time.perf_counter()
for p, r in d["rules"]:
    text = re.sub(p, r, text, flags=re.I)
h = home.rstrip("\\/")
if h:
    variants = sorted({h, h.replace("\\", "/"), h.replace("\\", "\\\\")}, key=len, reverse=True)
    mark = "~" if h.startswith("/") else "%USERPROFILE%"
    for v in variants:
        text = re.sub(re.escape(v), lambda m: mark, text, flags=re.I)
text = re.sub(d["users"], "%USERPROFILE%", text, flags=re.I)
user = re.split(r"[\\/]", h[2:] if h[1:2] == ":" else h)[-1]
if len(user) >= 3:
    text = re.sub(r"(?<![\w%])" + re.escape(user) + r"(?![\w%])", lambda m: "%USERNAME%", text, flags=re.I)
if d.get("timed"):
    sys.stdout.write(json.dumps({"text": text, "seconds": time.perf_counter() - t0}))
else:
    sys.stdout.write(json.dumps(text))
