#!/usr/bin/env python3
"""Checks the guides' links: every relative link in README.md and docs/*.md
(docs/pending/ left out) names a file or folder that exists, and a heading of
it when the link carries an anchor; every path of the tree named in backticks
(`bench/kernel_rows.sh`, `output/wasapi_*`) and every script a code block runs
is there too.

usage: links_test.py SOURCE_DIR      check the tree, list each fault, exit 1 on any
       links_test.py --self-test     check the checker on a generated tree
"""
import glob
import os
import re
import sys
import tempfile

# Top folders of the tree: a backticked path starting with one is a path of
# the tree (build folders and settings files are not).
TREE_FOLDERS = ("base platform dsp dsd bridge output engine renderers library ui web core receiver "
                "tests bench scripts cmake docs assets").split()

FENCE = re.compile(r"^(```|~~~).*?^\1[ \t]*$", re.S | re.M)
INLINE_CODE = re.compile(r"`[^`\n]+`")
LINK = re.compile(r"!?\[[^\]]*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
HEADING = re.compile(r"^(#{1,6})[ \t]+(.+?)[ \t#]*$", re.M)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:")
TREE_PATH = re.compile(r"^(?:%s)/[^\s]*$" % "|".join(TREE_FOLDERS))
SCRIPT_IN_BLOCK = re.compile(r"(?<![\w./-])((?:scripts|bench|tests|cmake)/[\w./*-]+)")


def doc_files(root):
    files = [os.path.join(root, "README.md")]
    for path in sorted(glob.glob(os.path.join(root, "docs", "**", "*.md"), recursive=True)):
        rel = os.path.relpath(path, os.path.join(root, "docs"))
        if rel.split(os.sep)[0] == "pending":
            continue
        files.append(path)
    return [f for f in files if os.path.isfile(f)]


def slug(heading):
    """The anchor a Markdown renderer (GitHub's rule) gives a heading."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", heading)  # links: their text
    text = text.replace("`", "").replace("*", "")
    text = text.strip().lower()
    text = "".join(ch for ch in text if ch.isalnum() or ch in " -_")
    return text.replace(" ", "-")


def anchors(path, cache={}):
    if path not in cache:
        with open(path, encoding="utf-8") as f:
            text = FENCE.sub("", f.read())
        seen, found = {}, set()
        for m in HEADING.finditer(text):
            base = slug(m.group(2))
            n = seen.get(base, 0)
            seen[base] = n + 1
            found.add(base if n == 0 else "%s-%d" % (base, n))
        cache[path] = found
    return cache[path]


def check(root):
    faults = []
    for path in doc_files(root):
        rel = os.path.relpath(path, root)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        blocks = [m.group(0) for m in FENCE.finditer(text)]
        prose = FENCE.sub("", text)
        spans = INLINE_CODE.findall(prose)
        prose = INLINE_CODE.sub("", prose)
        for m in LINK.finditer(prose):
            target = m.group(1)
            if SCHEME.match(target):
                continue
            file_part, _, anchor = target.partition("#")
            dest = path if not file_part else os.path.normpath(os.path.join(os.path.dirname(path), file_part))
            if not os.path.exists(dest):
                faults.append("%s: link to %s: no such file" % (rel, target))
                continue
            if anchor and dest.endswith(".md") and anchor not in anchors(dest):
                faults.append("%s: link to %s: no heading with that anchor" % (rel, target))
        named = [s.strip("`") for s in spans if TREE_PATH.match(s.strip("`"))]
        for block in blocks:
            named += SCRIPT_IN_BLOCK.findall(block)
        for p in named:
            if not glob.glob(os.path.join(root, p)):
                faults.append("%s: names %s, which is not in the tree" % (rel, p))
    return faults


def self_test():
    """A generated tree with one fault of each kind, and links that are fine."""
    files = {
        "README.md": "# Top\n\nSee [a](docs/a.md), [its part](docs/a.md#part-two-b) and [here](#top).\n"
                     "[web](https://example.org/x) and `bench/run.sh`.\n",
        "bench/run.sh": "",
        "docs/a.md": "# Guide\n\n## Part two: `b`\n\n[back](../README.md#top), [gone](missing.md),\n"
                     "[bad anchor](../README.md#nowhere), [split\nover lines](../README.md).\n"
                     "`scripts/gone.sh` is named, `build/x` is not a tree path.\n"
                     "```sh\nbench/run.sh\nbench/absent.sh --x\n[not a link](nothing.md)\n```\n",
        "docs/pending/issue-1.md": "[pending is not checked](nothing.md)\n",
    }
    expected = sorted([
        "docs/a.md: link to missing.md: no such file",
        "docs/a.md: link to ../README.md#nowhere: no heading with that anchor",
        "docs/a.md: names scripts/gone.sh, which is not in the tree",
        "docs/a.md: names bench/absent.sh, which is not in the tree",
    ])
    with tempfile.TemporaryDirectory() as root:
        for name, body in files.items():
            os.makedirs(os.path.dirname(os.path.join(root, name)), exist_ok=True)
            with open(os.path.join(root, name), "w", encoding="utf-8") as f:
                f.write(body)
        got = sorted(check(root))
    if got != expected:
        print("the checker found:\n  " + "\n  ".join(got) + "\nexpected:\n  " + "\n  ".join(expected))
        return 1
    print("the checker finds each kind of fault and nothing else")
    return 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__)
        return 2
    faults = check(sys.argv[1])
    for fault in faults:
        print(fault)
    print("%d file(s) checked, %d fault(s)" % (len(doc_files(sys.argv[1])), len(faults)))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
