#!/usr/bin/env python3
"""Holds the tree to the folder table in HACKING.md, the one place it lives.

Usage: check_layers.py --source-dir DIR --build-dir DIR [--cmake PATH] [--table] [--plant FILE=HEADER]...

Fails, naming the file and the include or the target and the link, when a
source includes a file from a folder its row does not allow, or a target links
a target of such a folder. Also fails when a source or a target lies in no row,
when a row names a target that no CMake file defines, and when the platform
seams in HACKING's "A new platform" list differ from the tree's
<concern>_linux.cpp / <concern>_windows.cpp pairs.

What each source includes is resolved as the compiler resolves it: a quoted
include from the including file's folder first, then from the include folders
that CMake's file API gives for the target that compiles it (for a header, or a
source this build does not compile, those of the targets that compile the
sources beside it). The links are the file API's dependencies of each target,
direct or through another. --table prints the table as the check reads it.
--plant reads FILE (a path in the tree) as if it also said #include "HEADER",
so that a test can show a crossing failing the check without touching the tree.
"""

import argparse
import json
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path, PurePosixPath

SOURCE_SUFFIXES = {".c", ".h", ".cpp", ".hpp"}
SKIPPED_FOLDERS = {".git", "build"}
ALL_ABOVE = "all of the above"
ANY_TEST_TARGET = "one per test program"
INCLUDE_LINE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.MULTILINE)
# add_library, add_executable, add_custom_target and the project's own darozo32_add_library, darozo32_add_test.
TARGET_DEFINITION = r"\b\w*add_\w*\(\s*{}[\s)]"
# What the build makes of one darozo32_add_library call besides the named library.
FLAVOUR_PART = re.compile(r"_objects$")


@dataclass
class Row:
    folders: list            # the paths this row owns: "src/", "CMakeLists.txt"
    targets: list            # the targets it names
    part_of: list            # targets whose interface this row is ("(part of `darozo32`)")
    any_target: bool         # "one per test program": whatever its folders define
    allowed: list = field(default_factory=list)   # paths its files may include, besides its own


def backticked(cell):
    return re.findall(r"`([^`]+)`", cell)


def read_table(hacking):
    """The rows of the folder table, "all of the above" spelled out."""
    lines = hacking.read_text(encoding="utf-8").splitlines()
    start = next(i for i, line in enumerate(lines) if line.startswith("| Folder |"))
    rows = []
    for line in lines[start + 2:]:
        if not line.startswith("|"):
            break
        folders, _, targets, may_include = [cell.strip() for cell in line.strip("|").split("|")]
        row = Row(folders=backticked(folders),
                  targets=[] if "part of" in targets else backticked(targets),
                  part_of=backticked(targets) if "part of" in targets else [],
                  any_target=ANY_TEST_TARGET in targets)
        if ALL_ABOVE in may_include:
            row.allowed = [folder for above in rows for folder in above.folders]
        row.allowed += [path for path in backticked(may_include) if path not in row.allowed]
        rows.append(row)
    return rows


def covers(path, relative):
    """Whether the table path `path` (a folder with a trailing slash, or a file) holds `relative`."""
    return relative.startswith(path) if path.endswith("/") else relative == path


def row_of(rows, relative):
    """The row whose folder holds `relative` most closely, or None."""
    best, best_length = None, -1
    for row in rows:
        for folder in row.folders:
            if covers(folder, relative) and len(folder) > best_length:
                best, best_length = row, len(folder)
    return best


def may_use(row, used_row, used_relative):
    return used_row is row or any(covers(path, used_relative) for path in row.allowed)


def codemodel(build_dir, cmake):
    """The targets of the build's file API reply; configures the build once more if it has none yet."""
    reply = build_dir / ".cmake" / "api" / "v1" / "reply"
    if not any(reply.glob("index-*.json")):
        # The query is written at configure time, and CMake reads queries before
        # it configures: a fresh build folder has its reply only from its second run.
        subprocess.run([cmake, str(build_dir)], check=True, stdout=subprocess.DEVNULL)
    index = json.loads(max(reply.glob("index-*.json")).read_text())
    model_file = next(entry["jsonFile"] for entry in index["objects"] if entry["kind"] == "codemodel")
    configuration = json.loads((reply / model_file).read_text())["configurations"][0]
    return [json.loads((reply / target["jsonFile"]).read_text()) for target in configuration["targets"]]


def relative_to(path, source_dir):
    try:
        return PurePosixPath(Path(path).resolve().relative_to(source_dir)).as_posix()
    except ValueError:
        return None


def include_folders(targets, source_dir):
    """For each compiled source and each folder of sources, the include folders in the tree, in order."""
    by_source, by_folder = {}, {}
    for target in targets:
        sources = target.get("sources", [])
        for group in target.get("compileGroups", []):
            folders = [Path(entry["path"]) for entry in group.get("includes", [])
                       if relative_to(entry["path"], source_dir) is not None]
            for index in group["sourceIndexes"]:
                source = (source_dir / sources[index]["path"]).resolve()
                by_source.setdefault(source, folders)
                merged = by_folder.setdefault(source.parent, [])
                merged += [folder for folder in folders if folder not in merged]
    return by_source, by_folder


def resolve(source, bracket, name, by_source, by_folder, every_folder):
    searched = by_source.get(source) or by_folder.get(source.parent) or every_folder
    if bracket == '"':
        searched = [source.parent] + searched
    for folder in searched:
        candidate = folder / name
        if candidate.is_file():
            return candidate.resolve()
    return None


def tree_files(source_dir):
    """The tree's files, never entering the build folders, which other tests change as this one runs."""
    for folder, subfolders, files in os.walk(source_dir):
        if Path(folder) == source_dir:
            subfolders[:] = [name for name in subfolders if name not in SKIPPED_FOLDERS]
        subfolders.sort()
        for name in sorted(files):
            yield Path(folder) / name


def sources_in(source_dir):
    for path in tree_files(source_dir):
        if path.suffix in SOURCE_SUFFIXES:
            yield path.resolve(), path.relative_to(source_dir).as_posix()


def include_crossings(rows, source_dir, targets, planted=None):
    by_source, by_folder = include_folders(targets, source_dir)
    every_folder = []
    for folders in by_folder.values():
        every_folder += [folder for folder in folders if folder not in every_folder]
    for source, relative in sources_in(source_dir):
        row = row_of(rows, relative)
        if row is None:
            yield f"{relative}: in no row of HACKING.md's folder table"
            continue
        text = source.read_text(encoding="utf-8", errors="replace")
        text += "".join(f'\n#include "{header}"\n' for header in (planted or {}).get(relative, []))
        for bracket, name in INCLUDE_LINE.findall(text):
            included = resolve(source, bracket, name, by_source, by_folder, every_folder)
            included_relative = included and relative_to(included, source_dir)
            if not included_relative:
                continue   # a system or third-party header
            if not may_use(row, row_of(rows, included_relative), included_relative):
                yield (f"{relative}: #include {bracket}{name}{'>' if bracket == '<' else bracket} "
                       f"reaches {included_relative}, which its row ({', '.join(row.folders)}) may not include")


def target_folder(target):
    source = target["paths"]["source"]
    return "CMakeLists.txt" if source == "." else source + "/"


def outside_the_tree(target):
    """A third party's target built with ours, as GoogleTest from its sources
    where no built copy fits the target (the i386 and Windows builds)."""
    return os.path.isabs(target["paths"]["source"])


def link_crossings(rows, targets):
    by_id = {target["id"]: target for target in targets}
    for target in targets:
        if outside_the_tree(target):
            continue
        row = row_of(rows, target_folder(target))
        if row is None:
            yield f"target {target['name']} ({target_folder(target)}): in no row of HACKING.md's folder table"
            continue
        for dependency in target.get("dependencies", []):
            used = by_id[dependency["id"]]
            if outside_the_tree(used):
                continue
            used_folder = target_folder(used)
            used_rows = [row_of(rows, used_folder)] + [other for other in rows if used["name"] in other.part_of]
            if not any(may_use(row, used_row, folder)
                       for used_row in used_rows if used_row
                       for folder in [used_folder] + used_row.folders):
                yield (f"target {target['name']} ({target_folder(target)}) links {used['name']} "
                       f"({used_folder}), which its row may not use")


def target_list_errors(rows, source_dir, targets):
    for target in targets:
        name = target["name"]
        row = row_of(rows, target_folder(target))
        if row and not row.any_target and not FLAVOUR_PART.search(name) and name not in row.targets:
            yield f"target {name} ({target_folder(target)}): missing from its row's CMake targets in HACKING.md"
    cmake_files = [path for path in tree_files(source_dir)
                   if path.name == "CMakeLists.txt" or path.suffix == ".cmake"]
    for row in rows:
        owned = [path for path in cmake_files
                 if any(covers(folder, path.relative_to(source_dir).as_posix()) for folder in row.folders)]
        texts = [path.read_text(encoding="utf-8") for path in owned]
        for name in row.targets:
            if not any(re.search(TARGET_DEFINITION.format(re.escape(name)), text) for text in texts):
                yield f"HACKING.md names target {name} for {', '.join(row.folders)}, where no CMake file defines it"


def seam_errors(hacking, source_dir):
    text = hacking.read_text(encoding="utf-8")
    bullet = re.search(r"- \*\*A new platform\*\*(.*?)(?=\n- \*\*|\n\n)", text, re.DOTALL).group(1)
    listed = set(backticked(bullet)) - {"CMakePresets.json", "cmake/", "_<platform>.cpp", "<concern>.hpp"}
    listed = {seam for seam in listed if "/" in seam and "." not in seam}
    seams = set()
    files = [path.relative_to(source_dir).as_posix() for path in tree_files(source_dir)]
    for relative in files:
        if not relative.endswith("_linux.cpp"):
            continue
        concern = relative[:-len("_linux.cpp")]
        seams.add(concern)
        for part in (f"{concern}.hpp", f"{concern}_windows.cpp"):
            if not (source_dir / part).is_file():
                yield f"seam {concern}: {part} is missing"
    for relative in files:
        concern = relative[:-len("_windows.cpp")]
        if relative.endswith("_windows.cpp") and concern not in seams:
            yield f"seam {concern}: {concern}_linux.cpp is missing"
            seams.add(concern)
    for concern in sorted(seams - listed):
        yield f"seam {concern}: missing from HACKING.md's list under \"A new platform\""
    for concern in sorted(listed - seams):
        yield f"HACKING.md lists the seam {concern}, which the tree does not have"


def print_table(rows):
    for row in rows:
        allowed = ", ".join(row.allowed) or "(nothing outside its own folders)"
        print(f"{', '.join(row.folders):28} may include {allowed}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source-dir", type=Path, required=True)
    parser.add_argument("--build-dir", type=Path, required=True)
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--table", action="store_true", help="print the table as read, then check")
    parser.add_argument("--plant", action="append", default=[], metavar="FILE=HEADER",
                        help="read FILE as if it included HEADER too")
    args = parser.parse_args()
    source_dir = args.source_dir.resolve()
    hacking = source_dir / "HACKING.md"
    rows = read_table(hacking)
    if args.table:
        print_table(rows)
    targets = codemodel(args.build_dir.resolve(), args.cmake)
    planted = {}
    for plant in args.plant:
        path, _, header = plant.partition("=")
        if not header or not (source_dir / path).is_file():
            parser.error(f"--plant {plant!r}: FILE=HEADER, FILE a source in the tree")
        planted.setdefault(path, []).append(header)
    errors = [*include_crossings(rows, source_dir, targets, planted), *link_crossings(rows, targets),
              *target_list_errors(rows, source_dir, targets), *seam_errors(hacking, source_dir)]
    for error in errors:
        print(error, file=sys.stderr)
    if errors:
        print(f"{len(errors)} crossing(s) of HACKING.md's folder table", file=sys.stderr)
        return 1
    print(f"{len(targets)} targets and their sources keep to HACKING.md's folder table")
    return 0


if __name__ == "__main__":
    sys.exit(main())
