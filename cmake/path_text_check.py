#!/usr/bin/env python3
"""Refuses a std::filesystem::path made from narrow text, or turned back into it, other than through
foundation::path_from_utf8 / path_to_utf8 (src/foundation/os_files.h).

Under mingw-w64 a path built from a std::string or const char* reads the bytes in the ANSI code page, and
path::string() writes them back in it, so a name with "é" or "日本" breaks on Windows while the same code
works on Linux. This pass reads every .h and .cpp under ROOT (string and character literals emptied,
comments dropped) and refuses:
  - a path cast with an argument:        fs::path(text), std::filesystem::path{text}
  - a path variable initialised in place: fs::path p{text}, fs::path p(text);  (a copy is written p = q)
  - a path variable copied from text:     fs::path p = std::string(...) / getenv(...) / argv[...] / x.c_str()
  - a path from fs::u8path (right, but deprecated: one helper does it)
  - a path turned into text by hand:      p.string(), p.u8string(), p.generic_string(), p.generic_u8string()
A path copied from a path needs no cast; an ASCII literal ("bin", ".part") converts alike everywhere and is
allowed, and so is wide text (L"...", std::wstring, widen(...)), the native form on Windows. A conversion the pass cannot see (a std::string passed where a path parameter is expected) is
caught in review; the reviewed exceptions are listed in ALLOWED below.

usage: path_text_check.py ROOT [STAMP]   (exit 1 and one line per breach; STAMP is touched when clean)
"""
import os
import re
import sys

# Reviewed lines (file relative to ROOT, the line's code as written): the two helpers themselves, the
# crash guard's own pair, which links no library of ours and converts with the same rule, and a path made
# back from its own native string (wide on Windows).
ALLOWED = {
    ("linkrules/page_paths.cpp", "return fs::path(std::move(s));"),
    ("foundation/os_files.h", "return std::filesystem::path(std::u8string(text.begin(), text.end()));"),
    ("foundation/os_files.h", "std::u8string s = path.u8string();"),
    ("boot/tarv_boot_linux.cpp",
     "fs::path path_of(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }"),
    ("boot/tarv_boot_linux.cpp", "const std::u8string s = p.u8string();"),
}

PATH = r"(?:std::filesystem|fs)::path"
NAME = r"[A-Za-z_][A-Za-z0-9_]*"
# Wide text is the native form on Windows and converts without a code page.
WIDE = r"(?!L\"|std::wstring|widen\()"
RULES = [
    (re.compile(PATH + r"\s*[({]\s*" + WIDE + r"[^\s)}]"), "makes a path from text with a cast"),
    (re.compile(PATH + r"\s+" + NAME + r"\s*\{\s*" + WIDE + r"[^\s}]"), "makes a path from text in place"),
    # One name or member chain in parentheses: a variable, not a function taking a typed parameter.
    (re.compile(PATH + r"\s+" + NAME + r"\s*\(\s*(?!(?:const|int|bool|double|float|char|long|unsigned|void|"
                r"size_t|auto)\b)[a-z_][A-Za-z0-9_]*(?:(?:\.|->)[A-Za-z0-9_]+)*\s*\)\s*;"),
     "makes a path from text in place"),
    (re.compile(PATH + r"\s+" + NAME + r"\s*=\s*(?:std::string\b|std::getenv\b|getenv\b|argv\b|[^;]*\.c_str\(\)\s*;)"),
     "makes a path from text by copy"),
    (re.compile(r"\bu8path\s*\("), "makes a path from text with u8path"),
    (re.compile(r"(?:\.|->)(?:generic_)?(?:u8)?string\s*\(\s*\)"), "turns a path into text by hand"),
]
ADVICE = {
    "makes a path from text with a cast": "use foundation::path_from_utf8 (a path is copied without a cast)",
    "makes a path from text in place": "use foundation::path_from_utf8 (a path is copied with =)",
    "makes a path from text by copy": "use foundation::path_from_utf8",
    "makes a path from text with u8path": "use foundation::path_from_utf8 (one helper; u8path is deprecated)",
    "turns a path into text by hand": "use foundation::path_to_utf8",
}


def code_lines(text):
    """The file's lines with literals emptied and comments dropped, line numbers kept."""
    out, i, n = [], 0, len(text)
    buf = []
    while i < n:
        c = text[i]
        if c == "\n":
            out.append("".join(buf))
            buf = []
            i += 1
        elif text.startswith("//", i):
            while i < n and text[i] != "\n":
                i += 1
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.extend([""] * text.count("\n", i, j))
            i = j
        elif c == "R" and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")
                                                       or text[max(0, i - 2):i] in ("u8",) or text[i - 1] in "uUL"):
            m = re.match(r'R"([^(\s]*)\(', text[i:])
            if not m:
                buf.append(c)
                i += 1
                continue
            end = text.find(")" + m.group(1) + '"', i)
            end = n if end < 0 else end + len(m.group(1)) + 2
            out.extend([""] * text.count("\n", i, end))
            buf.append('""')
            i = end
        elif c in "\"'":
            if c == "'" and 0 < i < n - 1 and text[i - 1].isdigit() and text[i + 1].isdigit():
                buf.append(c)  # a digit separator (1'000)
                i += 1
                continue
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            buf.append(c + c)
            i = j + 1
        else:
            buf.append(c)
            i += 1
    out.append("".join(buf))
    return out


def check(root):
    breaches = []
    for folder, dirs, files in os.walk(root):
        dirs.sort()
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root).replace(os.sep, "/")
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            raw = text.split("\n")
            for number, line in enumerate(code_lines(text), 1):
                for rule, what in RULES:
                    if rule.search(line) and (rel, raw[number - 1].strip()) not in ALLOWED:
                        breaches.append("src/%s:%d %s: %s" % (rel, number, what, ADVICE[what]))
                        break
    return breaches


def main():
    root = sys.argv[1]
    breaches = check(root)
    for b in breaches:
        print(b)
    if breaches:
        return 1
    if len(sys.argv) > 2:
        with open(sys.argv[2], "w"):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
