#!/usr/bin/env python3
"""Holds each man page to the usage text of its program, read from the
program itself.

  man_pages_test.py [--emulator=CMD] PAGE=PROGRAM:HELP_OPTION...

For each page, runs PROGRAM HELP_OPTION (under CMD, split at spaces, when
given) and reads from what it prints
 - the options: the leading option words of each line that starts with '-'
   (after its indentation), and every option word of the usage lines
   ("usage: PROGRAM ..." and the lines after it that start with PROGRAM);
 - the operands of the usage lines: <word>, and words in capitals (OPTIONS
   aside).
It renders PAGE with groff (man macros, ASCII, all warnings) and fails when
groff warns, when an option the program prints, or HELP_OPTION itself, is
not an entry under OPTIONS (a line at the section's tag indent that starts
with it), when an entry there is no option of the program, or when an
operand is missing from SYNOPSIS. Ends with "N passed, N failed".
"""
import os
import re
import shlex
import subprocess
import sys

OPTION = r"-{1,2}[A-Za-z0-9][A-Za-z0-9-]*"
# A tag: an option, and more joined by ", " or " | " ("-h, --help").
TAG = re.compile(rf"^({OPTION})((?:(?:,\s*|\s+\|\s+){OPTION})*)")
HEADING = re.compile(r"^[A-Z][A-Z ]*[A-Z]$")


def tag_options(text):
    match = TAG.match(text)
    return set(re.findall(OPTION, match.group(0))) if match else set()


def read_usage(text, help_option):
    """The options and operands that a usage text prints."""
    options, operands, usage_lines = set(), set(), []
    program, in_usage = None, False
    for line in text.splitlines():
        stripped = line.strip()
        head = re.match(r"(?i)usage:\s*(\S+)", stripped)
        if head:
            program, in_usage = os.path.basename(head.group(1)), True
            usage_lines.append(stripped[head.end(1):])
            continue
        if in_usage and stripped.split(" ", 1)[0] == program:
            usage_lines.append(stripped[len(program):])
            continue
        in_usage = False
        if stripped.startswith("-"):
            # The option column ends where the description starts.
            options |= tag_options(re.split(r"\s{2,}", stripped)[0])
    for line in usage_lines:
        options |= {word for word in re.findall(rf"(?:^|(?<=[\s\[|]))({OPTION})", line)}
        operands |= set(re.findall(r"<([^>]+)>", line))
        operands |= {word for word in re.findall(r"(?<![\w.-])([A-Z][A-Z0-9_]*(?:\.[a-z]+)?)(?![\w-])", line)
                     if word != "OPTIONS"}
    return program, options | {help_option}, operands


def render(page):
    result = subprocess.run(["groff", "-man", "-Tascii", "-ww", "-rLL=100n", "-P-cbou", page],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    text = re.sub(r".\x08", "", result.stdout.decode("ascii", errors="replace"))
    return text, result.stderr.decode(errors="replace").strip(), result.returncode


def sections(text):
    found, name = {}, None
    for line in text.splitlines():
        if HEADING.match(line):
            name = line
            found[name] = []
        elif name:
            found[name].append(line)
    return found


def entries(lines):
    """The options of the tags of an OPTIONS section."""
    body = [line for line in lines if line.strip()]
    if not body:
        return set()
    indent = min(len(line) - len(line.lstrip()) for line in body)
    tags = set()
    for line in body:
        if len(line) - len(line.lstrip()) == indent and line.lstrip().startswith("-"):
            tags |= tag_options(line.strip())
    return tags


def check(page, program, help_option, emulator):
    problems = []
    try:
        run = subprocess.run(emulator + [program, help_option], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             stdin=subprocess.DEVNULL, timeout=120)
    except subprocess.TimeoutExpired:
        return [f"{program} {help_option} did not exit within 120 s"]
    usage = run.stdout.decode(errors="replace")
    if run.returncode != 0:
        problems.append(f"{program} {help_option} exited with {run.returncode}")
    name, options, operands = read_usage(usage, help_option)
    if not name:
        return problems + [f"{program} {help_option} printed no usage line:\n{usage}"]

    text, warnings, status = render(page)
    if status != 0 or warnings:
        problems.append(f"groff on {page}: status {status}: {warnings}")
    found = sections(text)
    if "OPTIONS" not in found or "SYNOPSIS" not in found:
        return problems + [f"{page} has no OPTIONS or no SYNOPSIS section:\n{text}"]
    documented = entries(found["OPTIONS"])
    for option in sorted(options - documented):
        problems.append(f"{name} prints {option}, which is no entry under OPTIONS in {page}")
    for option in sorted(documented - options):
        problems.append(f"{page} has {option} under OPTIONS, which {name} {help_option} does not print")
    synopsis = "\n".join(found["SYNOPSIS"])
    for operand in sorted(operands):
        if not re.search(rf"(?<![\w-]){re.escape(operand)}(?![\w-])", synopsis):
            problems.append(f"{name}'s usage has {operand}, which the SYNOPSIS of {page} lacks")
    print(f"{os.path.basename(page)}: {len(options)} options of `{name} {help_option}`"
          f" ({', '.join(sorted(options))}), operands {sorted(operands)}, {len(documented)} entries")
    return problems


def main(argv):
    emulator = []
    cases = []
    for arg in argv:
        if arg.startswith("--emulator="):
            emulator = shlex.split(arg[len("--emulator="):])
            continue
        page, _, rest = arg.partition("=")
        program, _, help_option = rest.rpartition(":")
        if not page or not program or not help_option:
            print(f"usage: {sys.argv[0]} [--emulator=CMD] PAGE=PROGRAM:HELP_OPTION...", file=sys.stderr)
            return 2
        cases.append((page, program, help_option))
    if not cases:
        print(f"usage: {sys.argv[0]} [--emulator=CMD] PAGE=PROGRAM:HELP_OPTION...", file=sys.stderr)
        return 2
    passed = failed = 0
    for page, program, help_option in cases:
        problems = check(page, program, help_option, emulator)
        for problem in problems:
            print(f"FAIL: {problem}")
        if problems:
            failed += 1
        else:
            passed += 1
    print(f"{passed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
