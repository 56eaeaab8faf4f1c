#!/usr/bin/env python3
"""Checks a built library's exports against darozo32.def (DLL) or the header (ELF)."""
import argparse
import re
import subprocess
import sys


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def read_def(path):
    module = None
    exports = {}
    for line in open(path, encoding="utf-8"):
        line = line.split(";")[0].strip()
        if match := re.fullmatch(r'LIBRARY\s+"?([^"\s]+)"?', line):
            module = match.group(1)
        elif match := re.fullmatch(r"(\w+)\s+@(\d+)", line):
            exports[match.group(1)] = int(match.group(2))
    return module, exports


def header_functions(path):
    text = open(path, encoding="utf-8").read()
    return set(re.findall(r"DAROZO32_API\s+[\w\s\*]+?DAROZO32_CALL\s+(\w+)\s*\(", text))


def check_contents(args, failures):
    """What the library was built from, judged by its own symbol table."""
    if not args.forbid_symbols and not args.require_symbols:
        return
    nm = args.nm or args.objdump.replace("objdump", "nm")
    symbols = run(nm, "-C", args.library)
    if args.forbid_symbols and (found := re.findall(rf"^.*(?:{args.forbid_symbols}).*$", symbols, re.M)):
        failures.append(f"built from code it must not contain: {found[:5]}")
    if args.require_symbols and not re.search(args.require_symbols, symbols):
        failures.append(f"no symbol matches {args.require_symbols!r}: not the library expected")


def check_dll(args, failures):
    module, expected = read_def(args.def_file)
    dump = run(args.objdump, "-p", args.library)

    name = re.search(r"^Name\s+\S+\s+(\S+)", dump, re.M)
    if not name or name.group(1) != module:
        failures.append(f"module name {name.group(1) if name else None!r}, expected {module!r}")

    base = int(re.search(r"Ordinal Base\s+(\d+)", dump).group(1))
    slots = int(re.search(r"Export Address Table\s+([0-9a-fA-F]+)", dump).group(1), 16)
    if slots != max(expected.values()) - base + 1:
        failures.append(f"{slots} export slots, expected {max(expected.values()) - base + 1}")
    filled = {int(m.group(1)) for m in re.finditer(r"\+base\[\s*(\d+)\]\s+[0-9a-fA-F]+ Export RVA", dump)}
    if filled != set(expected.values()):
        failures.append(f"filled ordinals {sorted(filled)}, expected {sorted(expected.values())}")

    table = dump.split("[Ordinal/Name Pointer] Table", 1)[1]
    actual = {}
    for match in re.finditer(r"^\s*\[\s*(\d+)\]\s+(\S+)\s*$", table, re.M):
        actual[match.group(2)] = int(match.group(1)) + base
    if actual != expected:
        failures.append(f"named exports {sorted(actual.items(), key=lambda kv: kv[1])}, expected "
                        f"{sorted(expected.items(), key=lambda kv: kv[1])}")
    if decorated := [n for n in actual if "@" in n or n.startswith("_")]:
        failures.append(f"decorated export names: {decorated}")

    runtime = sorted(set(re.findall(r"DLL Name:\s+(\S+)", dump)))
    allowed = {"kernel32.dll", "msvcrt.dll"}
    if extra := [dll for dll in runtime if dll.lower() not in allowed]:
        failures.append(f"depends on DLLs that not every Windows has: {extra}")

    if args.import_library:
        symbols = run(args.objdump.replace("objdump", "nm"), args.import_library)
        for function in expected:
            if not re.search(rf"__imp__?{function}(@\d+)?$", symbols, re.M):
                failures.append(f"{args.import_library} does not import {function}")
    print(dump.split("The Export Tables", 1)[1].split("\n\n", 3)[0:3][-1] if "The Export Tables" in dump else "")


def check_elf(args, failures):
    expected = header_functions(args.header)
    symbols = run(args.nm, "-D", "--defined-only", args.library)
    actual = {line.split()[-1] for line in symbols.splitlines() if re.search(r"\s[TWi]\s", line)}
    actual = {name.split("@")[0] for name in actual}
    if actual != expected:
        failures.append(f"exported {sorted(actual)}, header declares {sorted(expected)}")
    soname = re.search(r"SONAME\s+(\S+)", run(args.objdump, "-p", args.library))
    if not soname or soname.group(1) != args.soname:
        failures.append(f"SONAME {soname.group(1) if soname else None!r}, expected {args.soname!r}")
    print(f"{len(actual)} functions exported, SONAME {soname.group(1) if soname else None}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("kind", choices=["dll", "elf"])
    parser.add_argument("--library", required=True)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--nm")
    parser.add_argument("--def", dest="def_file")
    parser.add_argument("--import-library")
    parser.add_argument("--header")
    parser.add_argument("--soname")
    parser.add_argument("--forbid-symbols", help="regular expression no symbol of the library may match")
    parser.add_argument("--require-symbols", help="regular expression some symbol of the library must match")
    args = parser.parse_args()
    failures = []
    (check_dll if args.kind == "dll" else check_elf)(args, failures)
    check_contents(args, failures)
    for failure in failures:
        print("FAIL:", failure)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
