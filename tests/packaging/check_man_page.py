#!/usr/bin/env python3
"""Compares the commands, options and arguments that the built darozo's
--help lists with those that its manual page describes, and the DAROZO32_
environment variables that the sources read with those under the page's
ENVIRONMENT; names each difference so that whoever changes one changes the
other."""
import argparse
import os
import re
import subprocess
import sys

GLOBAL = ""  # the scope of the options given before or after any command
# CLI11 gives every command -h,--help; the page describes it once, globally.
PER_COMMAND_HELP = {"-h", "--help"}
# What CLI11 prints after an option's value name, in place of a description.
HELP_MARKERS = re.compile(r"^(REQUIRED|Needs:|Excludes:|\.\.\.|\[.*|\(.*)$")


class Scope:
    def __init__(self):
        self.options = {}  # name -> value name ("" for a flag), long and short names alike
        self.arguments = set()


def scope_name(command):
    return "darozo" if command == GLOBAL else f"darozo {command}"


# --- the tool's --help ---------------------------------------------------------

def run_help(tool, emulator, words):
    result = subprocess.run(emulator + [tool] + words + ["--help"], capture_output=True, text=True)
    if result.returncode != 0:
        sys.exit(f"{' '.join(['darozo'] + words + ['--help'])} exited {result.returncode}: {result.stderr}")
    return result.stdout.replace("\r\n", "\n")


def help_scope(text):
    """Options and positional arguments of one --help text, and the commands
    it lists. CLI11's layout: sections headed 'Options:' (or an option
    group's name), 'Positionals:' and 'Subcommands:'; entries indented by two
    blanks, their descriptions by more."""
    scope, commands, section = Scope(), [], None
    for line in text.splitlines():
        if re.fullmatch(r"\S.*:\s*", line):
            section = line.strip()[:-1]
            continue
        if not re.match(r"  \S", line):
            continue
        entry = re.split(r"\s{2,}", line.strip(), maxsplit=1)[0].split()
        if entry[0].startswith("-"):  # under "Options:" or the name of an option group
            names, rest = entry[0].split(","), entry[1:]
            value = rest[0].split("=")[0] if rest and not HELP_MARKERS.match(rest[0]) else ""
            for name in names:
                scope.options[name] = value
        elif section == "Positionals":
            scope.arguments.add(entry[0])
        elif section == "Subcommands":
            commands.append(entry[0])
    return scope, commands


def from_help(tool, emulator):
    top, commands = help_scope(run_help(tool, emulator, []))
    scopes = {GLOBAL: top}
    for command in commands:
        scopes[command], _ = help_scope(run_help(tool, emulator, [command]))
        for name in PER_COMMAND_HELP:
            scopes[command].options.pop(name, None)
    return scopes


# --- the manual page --------------------------------------------------------------

def plain(line):
    """The text of one roff line: font macros' arguments joined, escapes undone."""
    if match := re.match(r"\.(B|I|R|BI|IB|BR|RB|IR|RI)\s+(.*)", line):
        line = "".join(quoted or bare for quoted, bare in re.findall(r'"([^"]*)"|(\S+)', match.group(2)))
    line = re.sub(r"\\f(\[[^]]*\]|.)", "", line)
    return line.replace("\\-", "-").replace("\\e", "\\").replace("\\&", "")


def from_page(path):
    """Global options are the .TP entries under OPTIONS; each command is an .SS
    heading under COMMANDS, and its options and arguments the .TP entries
    below it. An entry's tag is an option's names and value name
    ('--base B', '-h, --help') or an argument's name ('PORT')."""
    scopes, section, current, tag_next = {}, None, None, False
    for number, line in enumerate(open(path, encoding="utf-8"), 1):
        line = line.rstrip("\n")
        if match := re.match(r'\.SH\s+"?([^"]*)"?', line):
            section = match.group(1).strip()
            current = GLOBAL if section == "OPTIONS" else None
            if current == GLOBAL:
                scopes.setdefault(GLOBAL, Scope())
            continue
        if section == "COMMANDS" and (match := re.match(r'\.SS\s+"?([^"\s]*)', line)):
            current = match.group(1)
            if current in scopes:
                sys.exit(f"{path}:{number}: command {current} is described twice")
            scopes[current] = Scope()
            continue
        if line.startswith(".TP"):
            tag_next = current is not None
            continue
        if tag_next:
            tag_next = False
            words = plain(line).replace(",", " ").split()
            scope = scopes[current]
            if words and words[0].startswith("-"):
                options = [word for word in words if word.startswith("-")]
                values = [word for word in words if not word.startswith("-")]
                for name in options:
                    scope.options[name] = values[0] if values else ""
            else:
                scope.arguments.update(words[:1])
    return scopes


def synopsis_in_page(path):
    """The words of the SYNOPSIS section's text."""
    words, section = set(), None
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if match := re.match(r'\.SH\s+"?([^"]*)"?', line):
            section = match.group(1).strip()
        elif section == "SYNOPSIS" and not line.startswith(".br"):
            words.update(re.sub(r"[][|]", " ", plain(line)).split())
    return words


def environment_in_page(path):
    """The DAROZO32_ variables of the .TP entries under ENVIRONMENT."""
    names, section, tag_next = set(), None, False
    for line in open(path, encoding="utf-8"):
        line = line.rstrip("\n")
        if match := re.match(r'\.SH\s+"?([^"]*)"?', line):
            section = match.group(1).strip()
            continue
        if section != "ENVIRONMENT":
            continue
        if line.startswith(".TP"):
            tag_next = True
        elif tag_next:
            tag_next = False
            names.update(word for word in plain(line).split() if word.startswith("DAROZO32_"))
    return names


# --- the variables the sources read ---------------------------------------------------

VARIABLES_HEADER = "common/environment_variables.hpp"
# The tool and the virtual board; not the tests, the benchmarks or the bindings.
SOURCE_FOLDERS = ["src", "common", "virtual", "tools"]
SOURCE_SUFFIXES = (".c", ".cpp", ".h", ".hpp")
VARIABLE = re.compile(r"DAROZO32_[A-Z0-9_]+")
STRING = re.compile(r'"(?:[^"\\\n]|\\.)*"')


def environment_in_header(root):
    """The names the header gives, those a user sets and those the tool hands
    its preloads (after `namespace handoff`)."""
    text = open(os.path.join(root, VARIABLES_HEADER), encoding="utf-8").read()
    users, _, handoff = text.partition("namespace handoff")
    names = lambda part: set(re.findall(r'=\s*"(DAROZO32_[A-Z0-9_]+)"', part))
    return names(users), names(handoff)


def environment_in_sources(root):
    """Each DAROZO32_ name in a string of the sources (not of a preprocessor
    line: #error names macros), with where it is first."""
    found = {}
    for folder in SOURCE_FOLDERS:
        for directory, folders, files in os.walk(os.path.join(root, folder)):
            folders[:] = sorted(name for name in folders if name != "tests")
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(directory, name)
                for number, line in enumerate(open(path, encoding="utf-8"), 1):
                    if line.lstrip().startswith("#"):
                        continue
                    for string in STRING.findall(line):
                        for variable in VARIABLE.findall(string):
                            found.setdefault(variable, f"{os.path.relpath(path, root)}:{number}")
    return found


def environment_differences(root, page_path):
    found = []
    users, handoff = environment_in_header(root)
    for name, where in sorted(environment_in_sources(root).items()):
        if name not in users | handoff:
            found.append(f"{where} names {name}, which {VARIABLES_HEADER} does not list")
    page = environment_in_page(page_path)
    for name in sorted(users - page):
        found.append(f"the tool and the virtual board read {name} ({VARIABLES_HEADER}); {page_path} has no .TP "
                     "entry for it under ENVIRONMENT")
    for name in sorted(page - users):
        why = ("which the tool sets itself for the preload it starts a host with" if name in handoff
               else "which neither the tool nor the virtual board reads")
        found.append(f"{page_path} describes {name} under ENVIRONMENT, {why}")
    return found, len(users)


# --- the comparison -----------------------------------------------------------------

def differences(tool, page, page_path):
    found = []
    for command in sorted(set(tool) - set(page)):
        found.append(f"darozo --help lists the command '{command}'; {page_path} has no '.SS {command}' "
                     "for it under COMMANDS")
    for command in sorted(set(page) - set(tool)):
        found.append(f"{page_path} describes the command '{command}', which darozo --help does not list")
    for command in sorted(set(tool) & set(page), key=lambda c: (c != GLOBAL, c)):
        where = "OPTIONS" if command == GLOBAL else f"'.SS {command}'"
        ours, theirs = tool[command].options, page[command].options
        for name in sorted(set(ours) - set(theirs)):
            shown = f"{name} {ours[name]}".strip()
            found.append(f"{scope_name(command)} --help lists the option {shown}; {page_path} has no .TP entry "
                         f"for it under {where}")
        for name in sorted(set(theirs) - set(ours)):
            found.append(f"{page_path} describes the option {name} under {where}, which "
                         f"{scope_name(command)} --help does not list")
        for name in sorted(set(ours) & set(theirs)):
            if ours[name] != theirs[name]:
                found.append(f"{scope_name(command)} {name}: --help names its value '{ours[name]}', {page_path} "
                             f"'{theirs[name]}'")
        for name in sorted(tool[command].arguments - page[command].arguments):
            found.append(f"{scope_name(command)} --help lists the argument {name}; {page_path} has no .TP entry "
                         f"for it under {where}")
        for name in sorted(page[command].arguments - tool[command].arguments):
            found.append(f"{page_path} describes the argument {name} under {where}, which "
                         f"{scope_name(command)} --help does not list")
    return found


def synopsis_differences(tool, page_path):
    """Each option of the tool's own (but --help) belongs in the SYNOPSIS."""
    synopsis = synopsis_in_page(page_path)
    return [f"darozo --help lists the option {name}; the SYNOPSIS of {page_path} does not show it"
            for name in sorted(tool[GLOBAL].options) if name.startswith("--") and name not in PER_COMMAND_HELP
            and name not in synopsis]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--emulator", action="append", default=[], help="one word of the command that runs the tool")
    parser.add_argument("--page", required=True, help="docs/darozo.1")
    parser.add_argument("--sources", required=True, help="the source tree, for the environment variables")
    args = parser.parse_args()

    tool, page = from_help(args.tool, args.emulator), from_page(args.page)
    found = differences(tool, page, args.page) + synopsis_differences(tool, args.page)
    environment, variables = environment_differences(args.sources, args.page)
    found += environment
    if found:
        for difference in found:
            print("DIFFERS:", difference)
        print(f"{len(found)} differences: make the manual page agree with the tool's --help and the variables it "
              "reads")
        return 1
    options = sum(len(scope.options) + len(scope.arguments) for scope in tool.values())
    print(f"the manual page agrees with --help: {len(tool) - 1} commands, {options} options and arguments; "
          f"and with the sources: {variables} environment variables")
    return 0


if __name__ == "__main__":
    sys.exit(main())
