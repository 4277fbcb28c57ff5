"""Facts written once: the documents against the code and the built tools,
so that neither drifts from the other.

- docs/metrics.md's table against what a running server exports;
- the stub's size against its documented limit (docs/performance.md);
- the exit codes in docs/release-engineering.md against `stubtool --help`;
- the summary line in --help, the manual page's NAME and the package;
- the version: only CMakeLists.txt sets it; CHANGELOG.md has its section,
  and no page repeats it;
- the socket unit's backlog against the server's constant.

Environment: that of support/stubtool_support.py, EXESTUB_VERSION,
STUBTOOL_MAN (the built manual page).
"""
import glob
import gzip
import os
import re
import shutil
import tempfile
import unittest

from prometheus_client.parser import text_string_to_metric_families

from support.serve_support import Server, exchange
from support.stubtool_support import STUB, run

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
VERSION = os.environ["EXESTUB_VERSION"]


def page(*path):
    with open(os.path.join(ROOT, *path), encoding="utf-8") as f:
        return f.read()


def table_rows(text, heading):
    """The cells of each row of the first Markdown table after `heading`."""
    section = text[text.index(heading):]
    rows = []
    for line in section.splitlines()[1:]:
        if line.startswith("|"):
            rows.append([cell.strip() for cell in line.strip().strip("|").split("|")])
        elif rows:
            break
    return rows[2:]  # past the header and its rule


def documented_families():
    """{name: (type, {label: set of values or None}, help)} from docs/metrics.md."""
    families = {}
    for name, kind, labels, help_text in table_rows(page("docs", "metrics.md"), "## Every family"):
        parsed = {}
        if labels != "-":
            for label in labels.split("; "):
                key, _, values = label.partition(":")
                key = key.strip().strip("`")
                parsed[key] = None if key == "le" or not values else {v.strip() for v in values.split(",")}
        families[name.strip("`")] = (kind, parsed, help_text)
    return families


class MetricsPageTest(unittest.TestCase):
    def test_the_page_lists_exactly_what_the_server_exports(self):
        folder = tempfile.mkdtemp()
        try:
            os.mkdir(os.path.join(folder, "served"))
            server = Server(os.path.join(folder, "served"))
            try:
                status, _, body = exchange(server, "/metrics")
            finally:
                server.stop()
        finally:
            shutil.rmtree(folder)
        self.assertEqual(200, status)
        exported = {}
        for family in text_string_to_metric_families(body.decode()):
            labels = {}
            for sample in family.samples:
                for key, value in sample.labels.items():
                    labels.setdefault(key, set()).add(value)
            name = family.name + ("_total" if family.type == "counter" else "")
            exported[name] = (family.type, labels, family.documentation)
        documented = documented_families()
        self.assertEqual(sorted(exported), sorted(documented), "families exported and documented")
        for name, (kind, labels, help_text) in exported.items():
            with self.subTest(metric=name):
                doc_kind, doc_labels, doc_help = documented[name]
                self.assertEqual(kind, doc_kind)
                self.assertEqual(help_text, doc_help)
                self.assertEqual(sorted(labels), sorted(doc_labels))
                for key, values in doc_labels.items():
                    if values is not None:
                        self.assertEqual(values, labels[key], f"the values of {key}")


class StubSizeTest(unittest.TestCase):
    def test_the_stub_is_at_most_its_documented_size(self):
        (goal,) = [row for row in table_rows(page("docs", "performance.md"), "## Goals")
                   if row[0].startswith("exestub.exe without payload")]
        limit = int(re.search(r"at most ([\d,]+) bytes", goal[0]).group(1).replace(",", ""))
        size = os.path.getsize(STUB)
        self.assertLessEqual(size, limit, f"{STUB} is {size:,} bytes, over its documented {limit:,}")


class OnePlaceTest(unittest.TestCase):
    def test_the_docs_exit_codes_are_those_of_help(self):
        helped = run("--help").stdout
        block = helped[helped.index("exit codes:\n") + len("exit codes:\n"):]
        codes = {}
        for line in block.splitlines():
            found = re.match(r"^  (\d+) +(.*)$", line)
            if found:
                current = found.group(1)
                codes[current] = found.group(2)
            elif line.startswith("      "):
                codes[current] += " " + line.strip()
        documented = {code: re.sub(r"`", "", text)
                      for code, text in table_rows(page("docs", "release-engineering.md"), "## Command lines and exit codes")}
        self.assertEqual(codes, documented)

    def test_one_summary_line(self):
        summary = re.search(r'^set\(EXESTUB_SUMMARY "(.*)"\)$', page("CMakeLists.txt"), flags=re.M).group(1)
        self.assertIn(f"stubtool: {summary}.\n", run("--help").stdout)
        with gzip.open(os.environ["STUBTOOL_MAN"], "rt") as f:
            manual = f.read()
        name = manual[manual.index(".SH NAME\n") + len(".SH NAME\n"):].splitlines()[0]
        self.assertEqual("stubtool \\- " + summary.replace("-", "\\-"), name)

    def test_the_version_is_set_in_one_place(self):
        self.assertRegex(page("CMakeLists.txt"), rf"project\(exestub VERSION {re.escape(VERSION)} ")
        self.assertIn(f"\n## {VERSION}\n", page("CHANGELOG.md"))
        self.assertEqual(f"stubtool {VERSION}\n", run("--version").stdout)
        pages = [os.path.join(ROOT, "README.md"), os.path.join(ROOT, "CONTRIBUTING.md")]
        pages += glob.glob(os.path.join(ROOT, "docs", "*.md"))
        for path in pages:
            with self.subTest(page=os.path.relpath(path, ROOT)):
                with open(path, encoding="utf-8") as f:
                    self.assertNotIn(VERSION, f.read(), "write VERSION, or point at stubtool --version")

    def test_the_socket_units_backlog_is_the_servers(self):
        header = page("tools", "stubtool", "serve", "systemd_socket.h")
        backlog = re.search(r"constexpr int kListenBacklog = (\d+);", header).group(1)
        unit = page("deploy", "systemd", "stubtool-serve.socket")
        self.assertEqual([backlog], re.findall(r"^Backlog=(\d+)$", unit, flags=re.M))


if __name__ == "__main__":
    unittest.main()
