#!/usr/bin/env python3
"""Writes one API description from its sources: a frame (the document's
head and what every area shares) and the area files beside it, each a part
of the same document ("paths", "components", "channels", ...). Members are
merged object by object, in the order of the files, so two areas may each
describe methods of one path; a member that two files both set otherwise
fails, naming it. info.version is the API version of the C++ header that
holds it, the one place it is written.

    api_description.py --version-header H --output OUT FRAME [AREA...]
"""
import argparse
import json
import pathlib
import re
import sys


def merge(into, part, where, source):
    for key, value in part.items():
        if key not in into:
            into[key] = value
        elif isinstance(into[key], dict) and isinstance(value, dict):
            merge(into[key], value, where + [key], source)
        else:
            raise SystemExit(f"{source}: {' > '.join(where + [key])} is described twice")


def api_version(header):
    found = re.search(r'API_VERSION\s*=\s*"(\d+\.\d+\.\d+)"', header.read_text(encoding="utf-8"))
    if not found:
        raise SystemExit(f"{header}: no API_VERSION = \"X.Y.Z\"")
    return found.group(1)


def load(path):
    try:
        return json.loads(path.read_text(encoding="utf-8"))
    except json.JSONDecodeError as e:
        raise SystemExit(f"{path}:{e.lineno}:{e.colno}: {e.msg}")


def describe(frame, areas, version_header):
    """The document that `frame` and `areas` make."""
    document = load(frame)
    for area in sorted(areas):
        merge(document, load(area), [], area)
    document.setdefault("info", {})["version"] = api_version(version_header)
    return document


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--version-header", type=pathlib.Path, required=True)
    parser.add_argument("--output", type=pathlib.Path, required=True)
    parser.add_argument("frame", type=pathlib.Path)
    parser.add_argument("areas", type=pathlib.Path, nargs="*")
    args = parser.parse_args()
    document = describe(args.frame, args.areas, args.version_header)
    text = json.dumps(document, indent=2, ensure_ascii=False) + "\n"
    # Rewritten only when it changes, so that an unchanged description
    # embeds and compiles nothing.
    if not args.output.exists() or args.output.read_text(encoding="utf-8") != text:
        args.output.parent.mkdir(parents=True, exist_ok=True)
        args.output.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    sys.exit(main())
