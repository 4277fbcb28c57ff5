#!/usr/bin/env python3
"""Turns help.txt into the help texts stubtool prints, and what the built
stubtool prints for --help (the texts with their options) into its manual
page.

usage: make_help.py header HELP.txt OUT.h
       make_help.py manual HELP.txt STUBTOOL OUT.1 VERSION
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


def body(lines):
    """The roff of a text's paragraphs: usage lines, option lists, prose."""
    out = []
    for block in paragraphs(lines):
        if block[0].startswith("usage:"):
            out.append(".nf")
            out += [roff(re.sub(r"^(usage:)? +", "", line)) for line in block]
            out.append(".fi")
        elif block[0].startswith("  "):
            for line in block:
                if re.match(r"^  \S", line):
                    term, _, text = line.strip().partition("  ")
                    out += [".TP", "\\fB" + roff(term) + "\\fR", roff(text.strip())]
                else:
                    out.append(roff(line.strip()))
        else:
            out.append(".PP")
            out += [roff(line) for line in block]
    return out


def manual(texts, version):
    by_name = {name: lines for name, _, lines in texts}
    commands = [name for name, man_only, _ in texts if not man_only and name != "stubtool"]
    out = [f'.TH STUBTOOL 1 "" "exestub {version}" "User Commands"',
           ".SH NAME", "stubtool \\- pack, show, extract and tag exestub installers", ".SH SYNOPSIS", ".nf"]
    for name in ["stubtool"] + commands:
        for line in by_name[name]:
            if not line.strip():
                break
            out.append(roff(re.sub(r"^(usage:)? +", "", line)))
    out += [".fi", ".SH DESCRIPTION"]
    general = by_name["stubtool"]
    out += body(general[general.index("") + 1:])
    out.append(".SH COMMANDS")
    for name in commands:
        lines = by_name[name]
        out += [f".SS {name}"] + body(lines[lines.index("") + 1:])
    for name, man_only, lines in texts:
        if man_only:
            out += [f".SH {name}"] + body(lines)
    return "\n".join(out) + "\n"


def printed_texts(texts, stubtool):
    """help.txt's texts with each command's as `stubtool [COMMAND] --help`
    prints it, options included; the manual page's own texts as they are."""
    out = []
    for name, man_only, lines in texts:
        if not man_only:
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
        source, stubtool, out_man, version = sys.argv[2:6]
        with open(out_man, "w") as f:
            f.write(manual(printed_texts(read_texts(source), stubtool), version))


if __name__ == "__main__":
    main()
