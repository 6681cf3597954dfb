#!/usr/bin/env python3
"""The user documentation renders as written: each Markdown file is rendered
with cmark (CommonMark), and every heading of the source outside code blocks
must come out as a heading with the same text, in order (a broken fence
swallows the headings after it); no fence marker may be left in the text;
every relative link and image must name a file that exists.
   docs_test.py FILE.md..."""
import html
import os
import re
import subprocess
import sys


def source_headings(text):
    """The headings as the author sees them: every line that starts with a
    fence marker opens or closes a code block, whatever follows it."""
    headings, fence = [], None
    for line in text.splitlines():
        marker = re.match(r"^ {0,3}(`{3,}|~{3,})", line)
        if marker:
            fence = marker.group(1) if fence is None else None
            continue
        if fence is None:
            m = re.match(r"^ {0,3}(#{1,6}) +(.*?)(?: +#+)? *$", line)
            if m:
                headings.append((len(m.group(1)), m.group(2)))
    return headings, fence


def plain(fragment):
    return html.unescape(re.sub(r"<[^>]+>", "", fragment)).strip()


def check(path):
    faults = []
    with open(path, encoding="utf-8") as f:
        text = f.read()
    expected, open_fence = source_headings(text)
    if open_fence:
        faults.append(f"{path}: a code block opened with {open_fence} is never closed")
    rendered = subprocess.run(["cmark", path], check=True, capture_output=True, text=True).stdout
    got = [(int(level), plain(body)) for level, body in re.findall(r"<h([1-6])>(.*?)</h\1>", rendered, re.S)]
    want = [(level, plain(re.sub(r"`([^`]*)`", r"\1", body))) for level, body in expected]
    if got != want:
        faults.append(f"{path}: headings rendered {got}\n  but the source has {want}")
    outside_code = re.sub(r"<pre>.*?</pre>|<code>.*?</code>", "", rendered, flags=re.S)
    if "```" in outside_code or "~~~" in outside_code:
        faults.append(f"{path}: a fence marker is left in the rendered text")
    base = os.path.dirname(path)
    for target in re.findall(r'(?:href|src)="([^"]+)"', rendered):
        target = html.unescape(target)
        if re.match(r"^[a-z][a-z0-9+.-]*:", target) or target.startswith("#"):
            continue
        if not os.path.exists(os.path.join(base, target.split("#")[0])):
            faults.append(f"{path}: the link {target} names no file")
    return faults


faults = [fault for path in sys.argv[1:] for fault in check(path)]
for fault in faults:
    print(fault)
print(f"{len(sys.argv) - 1} documents checked, {len(faults)} faults")
sys.exit(1 if faults else 0)
