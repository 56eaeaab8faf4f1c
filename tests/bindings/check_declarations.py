#!/usr/bin/env python3
"""Checks the Visual Basic and Pascal declarations against darozo32.h: the same
functions, argument counts, widths and passing (by value or by reference), and
for Pascal the signedness and calling conventions too. No compiler for either
language is needed."""
import argparse
import re
import sys

# C type -> (kind, bits): kind is "s" signed, "u" unsigned, "p" pointer to signed.
C_TYPES = {"int16_t": ("s", 16), "uint16_t": ("u", 16), "int32_t": ("s", 32)}
BASIC_TYPES = {"Integer": 16, "Long": 32}
PASCAL_TYPES = {"SmallInt": ("s", 16), "Word": ("u", 16), "LongInt": ("s", 32),
                "PSmallInt": ("p", 16), "PLongInt": ("p", 32)}
CONVENTIONS = "{$IFDEF MSWINDOWS}stdcall;{$ELSE}cdecl;{$ENDIF}"


def header_functions(path):
    text = open(path, encoding="utf-8").read()
    functions = {}
    for result, name, arguments in re.findall(r"DAROZO32_API\s+(\w+)\s+DAROZO32_CALL\s+(\w+)\s*\(([^)]*)\)", text):
        types = []
        for argument in arguments.split(","):
            argument = argument.replace("const", "").strip()
            if argument == "void":
                continue
            match = re.fullmatch(r"(\w+)\s*(\*?)\s*\w+", argument)
            kind, bits = C_TYPES[match.group(1)]
            types.append(("p", bits) if match.group(2) else (kind, bits))
        functions[name] = (None if result == "void" else C_TYPES[result], types)
    return functions


def basic_lines(text):
    return [line.strip() for line in text.splitlines() if line.strip().startswith("Declare ")]


def basic_functions(lines, failures):
    functions = {}
    for line in lines:
        match = re.fullmatch(r'Declare (Function|Sub) (\w+) Lib "([^"]+)" \(([^)]*)\)(?: As (\w+))?', line)
        if not match:
            failures.append(f"VB: cannot read {line!r}")
            continue
        kind, name, library, arguments, result = match.groups()
        if library != "darozo32.dll":
            failures.append(f"VB {name}: Lib {library!r}")
        if (kind == "Sub") != (result is None):
            failures.append(f"VB {name}: {kind} with result {result}")
        types = []
        for argument in filter(None, (a.strip() for a in arguments.split(","))):
            parts = re.fullmatch(r"(ByVal |ByRef )?(\w+) As (\w+)", argument)
            if not parts or parts.group(3) not in BASIC_TYPES:
                failures.append(f"VB {name}: cannot read argument {argument!r}")
                continue
            by_value = parts.group(1) == "ByVal "
            types.append((by_value, BASIC_TYPES[parts.group(3)]))
        functions[name] = (BASIC_TYPES.get(result) if result else None, types)
    return functions


def pascal_functions(path, failures):
    text = open(path, encoding="utf-8").read()
    interface = text.split("implementation", 1)[0]
    functions = {}
    pattern = (r"(function|procedure)\s+(\w+)\s*(?:\(([^)]*)\))?\s*(?::\s*(\w+))?\s*;\s*"
               r"(\{\$IFDEF MSWINDOWS\}\w+;\{\$ELSE\}\w+;\{\$ENDIF\})\s*external\s+(\w+)\s+name\s+'(\w+)'\s*;")
    for kind, name, arguments, result, conventions, library, exported in re.findall(pattern, interface):
        if conventions != CONVENTIONS:
            failures.append(f"Pascal {name}: calling conventions {conventions}")
        if library != "DAROZO32_LIBRARY" or exported != name:
            failures.append(f"Pascal {name}: external {library} name {exported!r}")
        if (kind == "procedure") != (not result):
            failures.append(f"Pascal {name}: {kind} with result {result!r}")
        types = []
        for group in filter(None, (g.strip() for g in arguments.split(";"))):
            names, type_name = (part.strip() for part in group.split(":"))
            if type_name not in PASCAL_TYPES or re.match(r"(var|const|out)\s", names):
                failures.append(f"Pascal {name}: cannot read argument {group!r}")
                continue
            types += [PASCAL_TYPES[type_name]] * len(names.split(","))
        functions[name] = (PASCAL_TYPES[result] if result else None, types)
    declared = len(re.findall(r"^\s*(?:function|procedure)\s", interface, re.M))
    if declared != len(functions):
        failures.append(f"Pascal: {declared} declarations, {len(functions)} of the expected form")
    return functions


def compare(language, expected, actual, convert, failures):
    for name in sorted(set(expected) ^ set(actual)):
        failures.append(f"{language}: {name} {'missing' if name in expected else 'not in the header'}")
    for name in sorted(set(expected) & set(actual)):
        want = convert(expected[name])
        if actual[name] != want:
            failures.append(f"{language} {name}: {actual[name]}, expected {want}")


def as_basic(signature):
    result, arguments = signature
    return (result[1] if result else None, [(kind != "p", bits) for kind, bits in arguments])


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--header", required=True)
    parser.add_argument("--basic", required=True)
    parser.add_argument("--pascal", required=True)
    parser.add_argument("--readme", required=True)
    args = parser.parse_args()

    failures = []
    expected = header_functions(args.header)
    if len(expected) != 13:
        failures.append(f"read {len(expected)} functions from the header")

    module_lines = basic_lines(open(args.basic, encoding="utf-8").read())
    compare("VB", expected, basic_functions(module_lines, failures), as_basic, failures)
    readme = open(args.readme, encoding="utf-8").read()
    blocks = re.findall(r"```vb\n(.*?)```", readme, re.S)
    readme_lines = [line for block in blocks for line in basic_lines(block)]
    if readme_lines and readme_lines != module_lines:
        failures.append("README's Declare lines differ from bindings/darozo32.bas")

    compare("Pascal", expected, pascal_functions(args.pascal, failures), lambda s: s, failures)

    for failure in failures:
        print(failure)
    print(f"{len(expected)} functions checked, {len(failures)} problems")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
