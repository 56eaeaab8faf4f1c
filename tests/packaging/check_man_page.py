#!/usr/bin/env python3
"""Compares the commands, options and arguments that the built darozo's
--help lists with those that its manual page describes, and names each
difference so that whoever changes one changes the other."""
import argparse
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


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--tool", required=True)
    parser.add_argument("--emulator", action="append", default=[], help="one word of the command that runs the tool")
    parser.add_argument("--page", required=True, help="docs/darozo.1")
    args = parser.parse_args()

    tool, page = from_help(args.tool, args.emulator), from_page(args.page)
    found = differences(tool, page, args.page)
    if found:
        for difference in found:
            print("DIFFERS:", difference)
        print(f"{len(found)} differences: make the manual page and the tool's --help agree")
        return 1
    options = sum(len(scope.options) + len(scope.arguments) for scope in tool.values())
    print(f"the manual page agrees with --help: {len(tool) - 1} commands, {options} options and arguments")
    return 0


if __name__ == "__main__":
    sys.exit(main())
