#!/usr/bin/env python3
"""Turns help.txt into the help texts stubtool prints, and what the built
stubtool prints for --help (the texts with their options) into its manual
page.

usage: make_help.py header HELP.txt OUT.h
       make_help.py manual HELP.txt STUBTOOL OPTION_DETAILS OUT.1 VERSION SUMMARY

OPTION_DETAILS is the built program that prints the option table's long
texts; SUMMARY the one-line summary (the NAME line).
"""
import re
import subprocess
import sys


def read_texts(path):
    """[(name, is_man_only, [lines])] in file order; the preamble is skipped."""
    texts, current = [], None
    with open(path, encoding="ascii") as f:
        for line in f.read().splitlines():
            if line.startswith("@ "):
                name = line[2:]
                man_only = name.startswith("man ")
                current = (name[4:] if man_only else name, man_only, [])
                texts.append(current)
            elif current is not None:
                current[2].append(line)
    for _, _, lines in texts:
        while lines and not lines[-1]:
            lines.pop()
    return texts


def header(texts):
    out = ["// Made from help.txt by make_help.py: edit that file.", "#pragma once", "", "namespace help {", ""]
    for name, man_only, lines in texts:
        if man_only:
            continue
        body = "\n".join(lines) + "\n"
        assert ")help\"" not in body
        out.append(f'constexpr char k{name.capitalize()}[] = R"help({body})help";')
    out += ["", "}  // namespace help", ""]
    return "\n".join(out)


def roff(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return "\\&" + text if text[:1] in (".", "'") else text


def paragraphs(lines):
    block = []
    for line in lines + [""]:
        if line.strip():
            block.append(line)
        elif block:
            yield block
            block = []


def body(lines, details=None, literal=False):
    """The roff of a text's paragraphs: usage lines, option lists (each
    option's long text from `details`, by its synopsis, after its help),
    examples (`literal`: indented lines as they are), prose."""
    details = details or {}
    out = []
    for block in paragraphs(lines):
        if block[0].startswith("usage:"):
            out.append(".nf")
            out += [roff(re.sub(r"^(usage:)? +", "", line)) for line in block]
            out.append(".fi")
        elif block[0].startswith("  ") and literal:
            out += [".PP", ".RS 4", ".nf"] + [roff(line.strip()) for line in block] + [".fi", ".RE"]
        elif block[0].startswith("  "):
            term = None
            for line in block + [None]:
                if line is None or re.match(r"^  \S", line):
                    if term in details:
                        out += [".IP", roff(details[term])]
                    if line is None:
                        break
                    term, _, text = line.strip().partition("  ")
                    out += [".TP", "\\fB" + roff(term) + "\\fR", roff(text.strip())]
                else:
                    out.append(roff(line.strip()))
        else:
            out.append(".PP")
            out += [roff(line) for line in block]
    return out


def manual(texts, version, summary, details):
    by_name = {name: lines for name, _, lines in texts}
    commands = [name for name, man_only, _ in texts if not man_only and name not in ("stubtool", "exit")]
    out = [f'.TH STUBTOOL 1 "" "exestub {version}" "User Commands"',
           ".SH NAME", "stubtool \\- " + roff(summary), ".SH SYNOPSIS", ".nf"]
    for name in ["stubtool"] + commands:
        for line in by_name[name]:
            if not line.strip():
                break
            out.append(roff(re.sub(r"^(usage:)? +", "", line)))
    out += [".fi", ".SH DESCRIPTION"]
    general = by_name["stubtool"]
    # --help ends with the exit codes, which have a section of their own.
    exit_codes = by_name["exit"]
    general = general[general.index("") + 1:general.index(exit_codes[0])]
    out += body(general)
    out.append(".SH COMMANDS")
    for name in commands:
        lines = by_name[name]
        out += [f".SS {name}"] + body(lines[lines.index("") + 1:], details.get(name))
    out += [".SH EXIT STATUS"] + body(exit_codes[1:])
    for name, man_only, lines in texts:
        if man_only:
            out += [f".SH {name}"] + body(lines, literal=name == "EXAMPLES")
    return "\n".join(out) + "\n"


def printed_texts(texts, stubtool):
    """help.txt's texts with each command's as `stubtool [COMMAND] --help`
    prints it, options included; the manual page's own texts as they are."""
    out = []
    for name, man_only, lines in texts:
        if not man_only and name != "exit":
            command = [stubtool, "--help"] if name == "stubtool" else [stubtool, name, "--help"]
            lines = subprocess.run(command, check=True, capture_output=True, text=True).stdout.splitlines()
        out.append((name, man_only, lines))
    return out


def main():
    if sys.argv[1] == "header":
        source, out_h = sys.argv[2:4]
        with open(out_h, "w") as f:
            f.write(header(read_texts(source)))
    else:
        source, stubtool, option_details, out_man, version, summary = sys.argv[2:8]
        details = {}
        listing = subprocess.run([option_details], check=True, capture_output=True, text=True).stdout
        for line in listing.splitlines():
            command, synopsis, text = line.split("\t")
            details.setdefault(command, {})[synopsis] = text
        with open(out_man, "w") as f:
            f.write(manual(printed_texts(read_texts(source), stubtool), version, summary, details))


if __name__ == "__main__":
    main()
