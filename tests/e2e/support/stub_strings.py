"""The stub's string table as its build makes it: read from
stubs/exestub/resource.h, the one place the failure report's text is written."""
import ast
import os
import re

RESOURCE_H = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "stubs", "exestub",
                          "resource.h")


def _strings():
    with open(RESOURCE_H, encoding="ascii") as f:
        text = f.read().replace("\\\n", " ")
    # A C string literal without octal escapes reads the same as Python's.
    return {name: ast.literal_eval(value)
            for name, value in re.findall(r'^#define (\w+)\s+("(?:[^"\\]|\\.)*")\s*$', text, re.M)}


_STRINGS = _strings()
UPDATER_TITLE = _STRINGS["UPDATER_TITLE_TEXT"]
INSTALL_FAILED = _STRINGS["INSTALL_FAILED_TEXT"]
