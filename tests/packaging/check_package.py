#!/usr/bin/env python3
"""Checks what each archive that CPack made holds: everything a user needs,
nothing from the tests, the virtual board in its own folder and never in place
of the real library. From each tree, pkg-config prints the tree's folders, and
the Python module imports and loads the tree's library. (The Debian packages
are built from debian/ and checked installed: scripts/test-debian.)"""
import argparse
import glob
import os
import re
import shutil
import subprocess
import sys
import tarfile
import zipfile

from import_binding import check_import

COMMON = [
    "include/darozo32.h",
    "{libdir}/cmake/darozo32/darozo32Config.cmake",
    "{libdir}/cmake/darozo32/darozo32ConfigVersion.cmake",
    "{libdir}/cmake/darozo32/darozo32Targets.cmake",
    "{libdir}/pkgconfig/darozo32.pc",
]
DOC_PAGES = ["docs/reference.md", "docs/real-board.md", "docs/virtual-board.md", "docs/testing.md",
             "docs/trace-format.md", "docs/trace.gtkw", "docs/trace-waveform.png"]
WINDOWS = COMMON + [
    "bin/{module}.dll", "lib/lib{module}.dll.a", "lib/{module}.lib", "lib/{module}.def",
    "bindings/darozo32.bas", "bindings/darozo32.pas", "bindings/darozo32.py", "README.md", "LICENSE",
] + DOC_PAGES
WINDOWS_TOOL = ["bin/darozo.exe", "darozo.1"]
LINUX_RUNTIME = ["{libdir}/{soname}"]
LINUX_DEVELOPMENT = COMMON + [
    "{libdir}/darozo32.def", "{libdir}/libdarozo32.so",
    "share/darozo32/bindings/darozo32.bas", "share/darozo32/bindings/darozo32.pas",
]
# Debian's python3 finds modules in /usr/lib/python3/dist-packages.
LINUX_PYTHON_DIR = "lib/python3/dist-packages"
LINUX_PYTHON = [LINUX_PYTHON_DIR + "/darozo32.py"]
# Per width, below its libdir: what `darozo run` puts under a host.
LINUX_VIRTUAL_DIR = "darozo32/virtual"
LINUX_GRANT_PRELOAD = "darozo32/grant/libdarozo32-port-grant.so"
# The real board's traced library, for --trace.
LINUX_TRACED_DIR = "darozo32/traced"
LINUX_TOOL = ["bin/darozo", "share/man/man1/darozo.1.gz"]
LINUX_TREE_DOCS = ["share/doc/darozo32/README.md", "share/doc/darozo32/LICENSE"] + [
    "share/doc/darozo32/" + page for page in DOC_PAGES]
VIRTUAL_BASE_SETTING = "DAROZO32_VIRTUAL_BASE"
VIRTUAL_SETTING_PREFIX = "DAROZO32_VIRTUAL_"
FORBIDDEN = re.compile(r"gtest|gmock|googletest|darozo_virtual|test_trap|_test\b", re.I)



def members(path):
    if path.endswith(".zip"):
        with zipfile.ZipFile(path) as archive:
            return [n for n in archive.namelist() if not n.endswith("/")]
    if path.endswith(".tar.gz"):
        with tarfile.open(path) as archive:
            return [m.name for m in archive.getmembers() if not m.isdir()]
    raise ValueError(path)


def top_directory(path):
    return os.path.basename(path).split(".zip")[0].split(".tar.gz")[0]


def relative(names, path):
    """Strips the archive's top directory."""
    top = top_directory(path) + "/"
    return [n[len(top):] if n.startswith(top) else "<outside the top directory> " + n for n in names]


def unpack(package, work):
    """The package's tree (its prefix) on disk."""
    unpacked = os.path.join(work, "unpacked", os.path.basename(package))
    if package.endswith(".zip"):
        with zipfile.ZipFile(package) as archive:
            archive.extractall(unpacked)
        return os.path.join(unpacked, top_directory(package))
    with tarfile.open(package) as archive:
        archive.extractall(unpacked)
    return os.path.join(unpacked, top_directory(package))


def port_instructions(args, library, expect):
    """Whether tests/check_port_instructions.py finds what `expect` (--some or
    --none) asks for."""
    command = [args.python, args.check_port_instructions, "--objdump", args.objdump, "--library", library, expect]
    return subprocess.run(command).returncode == 0


def holds_text(path, text):
    data = open(path, "rb").read()
    return text.encode() in data or text.encode("utf-16-le") in data


class Layout:
    """What the packages must hold, from the build's facts."""

    def __init__(self, args):
        self.windows = args.platform == "windows"
        self.libdir = args.libdir
        fill = dict(module=args.module, soname=args.soname, libdir=args.libdir)
        # Where the tool looks for the virtual board, from its own executable.
        self.virtual_dir = "virtual" if self.windows else f"{args.libdir}/{LINUX_VIRTUAL_DIR}"
        self.python_dir = "bindings" if self.windows else LINUX_PYTHON_DIR
        self.tool = ("bin/darozo.exe" if self.windows else "bin/darozo") if args.tool == "1" else None
        if self.windows:
            self.real_library = f"bin/{args.module}.dll"
            self.virtual_library = f"{self.virtual_dir}/{args.module}.dll" if args.virtual == "1" else None
        else:
            self.real_library = f"{args.libdir}/{args.soname}"
            self.virtual_library = f"{self.virtual_dir}/{args.soname}" if args.virtual == "1" else None
        virtual = [self.virtual_library] if self.virtual_library else []
        virtual += [f"{self.virtual_dir}/{args.preload}"] if args.preload else []
        virtual += [f"{args.libdir}/{LINUX_GRANT_PRELOAD}"] if args.tool == "1" and not self.windows else []
        virtual += [f"{args.libdir}/{LINUX_TRACED_DIR}/{args.soname}"] if self.virtual_library and not self.windows \
            else []
        tool = [n.format(**fill) for n in (WINDOWS_TOOL if self.windows else LINUX_TOOL)] if self.tool else []
        self.tree = [n.format(**fill) for n in (WINDOWS if self.windows else
                                                LINUX_RUNTIME + LINUX_DEVELOPMENT + LINUX_PYTHON + LINUX_TREE_DOCS)]
        self.tree += tool + virtual
        # The other widths' libdirs: the archive carries their library, what
        # a host of that width builds against, and what `darozo run` puts
        # under their hosts.
        self.other_libdirs = args.other_libdir
        for libdir in self.other_libdirs:
            other = dict(fill, libdir=libdir)
            self.tree += [n.format(**other) for n in LINUX_RUNTIME + LINUX_DEVELOPMENT]
            self.tree += [f"{libdir}/{LINUX_VIRTUAL_DIR}/{args.soname}",
                          f"{libdir}/{LINUX_VIRTUAL_DIR}/{args.preload}", f"{libdir}/{LINUX_GRANT_PRELOAD}",
                          f"{libdir}/{LINUX_TRACED_DIR}/{args.soname}"]


def check_members(layout, packages, contents, failures):
    kind = ".zip" if layout.windows else ".tar.gz"
    if not any(p.endswith(kind) for p in packages):
        failures.append(f"no {kind} package was made")
    for package in packages:
        name, names = os.path.basename(package), contents[package]
        print(f"--- {name} ({os.path.getsize(package)} bytes)")
        for member in sorted(names):
            print("   ", member)
        failures += [f"{name}: {member} missing" for member in layout.tree if member not in names]
        failures += [f"{name}: {member} does not belong in it" for member in names
                     if FORBIDDEN.search(member) or member.startswith("<outside")]
        cmake_dir = f"{layout.libdir}/cmake/darozo32/"
        if any(n.startswith(cmake_dir) for n in names) and \
                not any(re.fullmatch(re.escape(cmake_dir) + r"darozo32Targets-\w+\.cmake", n) for n in names):
            failures.append(f"{name}: no per-configuration targets file")


def check_flavours(args, layout, name, root, names, failures):
    """Stripped, the two flavours keep no symbols to tell them apart by. The
    real library executes port instructions and reads no settings; the
    virtual one takes its board's base from the environment and holds no port
    instruction. That last is left to the build tree's DLLs on Windows: in a
    stripped DLL no label marks the exception tables that MinGW keeps in the
    code section, which decode as noise."""
    if layout.real_library in names:
        path = os.path.join(root, layout.real_library)
        if not port_instructions(args, path, "--some"):
            failures.append(f"{name}: {layout.real_library} has no port instruction: not the real library")
        if holds_text(path, VIRTUAL_SETTING_PREFIX):
            failures.append(f"{name}: {layout.real_library} names the virtual board's settings: not the real library")
    for member in names:
        path = os.path.join(root, member)
        if not member.startswith(layout.virtual_dir + "/") or os.path.islink(path):
            continue
        if not layout.windows and not port_instructions(args, path, "--none"):
            failures.append(f"{name}: {member} executes port instructions: not the virtual board's")
        library = os.path.basename(layout.virtual_library or "")
        if library and os.path.basename(member).startswith(library) and not holds_text(path, VIRTUAL_BASE_SETTING):
            failures.append(f"{name}: {member} does not read {VIRTUAL_BASE_SETTING}: not the virtual library")


def check_binding_imports(args, layout, trees, failures):
    """Each tree's Python module imports with only its folder on sys.path and
    loads the tree's own library."""
    for label, root in trees:
        problems = check_import(args.python, os.path.join(root, layout.python_dir),
                                os.path.join(root, layout.real_library), args.interface_version)
        failures += [f"{label}: {problem}" for problem in problems]


def pkg_config(pc_dir, arguments):
    environment = {name: value for name, value in os.environ.items()
                   if name not in ("PKG_CONFIG_PATH", "PKG_CONFIG_SYSROOT_DIR")}
    environment["PKG_CONFIG_LIBDIR"] = pc_dir
    result = subprocess.run(["pkg-config", *arguments, "darozo32"], capture_output=True, text=True, env=environment)
    return result.stdout.split() if result.returncode == 0 else [f"<exit {result.returncode}: {result.stderr.strip()}>"]


def resolved(words):
    """Compiler words with the folders of -I and -L resolved, .. and links taken out."""
    return [word[:2] + os.path.realpath(word[2:]) if word.startswith(("-I", "-L")) else word for word in words]


def check_pkg_config(args, layout, tree_roots, failures):
    """What pkg-config prints from an unpacked archive: the tree's own
    folders, with --define-prefix as plain paths."""
    if not shutil.which("pkg-config"):
        failures.append("pkg-config is not installed (Debian: pkgconf)")
        return
    library = f"-l{args.module}"
    cases = []  # (where, .pc folder, arguments, expected words, resolve folders first)
    for label, root in tree_roots:
        # Each width's .pc file names its own libdir.
        for libdir in [layout.libdir] + layout.other_libdirs:
            pc_dir = os.path.join(root, libdir, "pkgconfig")
            tree = [f"-I{root}/include", f"-L{root}/{libdir}", library]
            cases += [(f"{label} ({libdir})", pc_dir, ["--cflags", "--libs"], resolved(tree), True)]
        # pkgconf's --define-prefix takes the prefix to lie two folders above
        # the .pc file's, which a multiarch lib/<triplet>/pkgconfig is not;
        # the file finds its prefix itself.
        if layout.libdir == "lib":
            cases += [(label, pc_dir, ["--define-prefix", "--cflags", "--libs"], tree, False)]
    for label, pc_dir, arguments, expected, resolve in cases:
        printed = pkg_config(pc_dir, arguments)
        shown = resolved(printed) if resolve else printed
        print(f"{label}: pkg-config {' '.join(arguments)} darozo32: {' '.join(printed)}")
        if shown != expected:
            failures.append(f"{label}: pkg-config {' '.join(arguments)} darozo32 printed {printed}, expected {expected}"
                            + (" once resolved" if resolve else ""))


def check_exports(args, layout, name, root, names, failures):
    """The packaged (stripped) libraries still export what the built ones do."""
    for library in [layout.real_library, layout.virtual_library]:
        if library not in names:
            continue
        path = os.path.join(root, library)
        if not layout.windows:
            command = [args.python, args.check_exports, "elf", "--nm", args.nm, "--objdump", args.objdump,
                       "--header", args.header, "--soname", args.soname, "--library", path]
            if subprocess.run(command).returncode != 0:
                failures.append(f"{name}: exports of the packaged {library}")
            continue
        command = [args.python, args.check_exports, "dll", "--objdump", args.objdump, "--def", args.def_file,
                   "--library", path]
        # Hosts link the real library's import libraries, whichever DLL they load.
        imports = [f"{args.module}.lib", f"lib{args.module}.dll.a"] if library == layout.real_library else []
        for extra in [["--import-library", os.path.join(root, "lib", i)] for i in imports] or [[]]:
            if subprocess.run(command + extra).returncode != 0:
                failures.append(f"{name}: exports of the packaged {library} {' '.join(extra[1:2])}")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--work", required=True, help="the directory the packages were made in")
    parser.add_argument("--platform", choices=["windows", "linux"], required=True)
    parser.add_argument("--tool", default="0", help="1 if the darozo tool is built")
    parser.add_argument("--virtual", default="0", help="1 if the virtual board's library is built")
    parser.add_argument("--preload", default="", help="the file name of the virtual board's preload, if built")
    parser.add_argument("--check-exports", required=True, help="tests/check_exports.py")
    parser.add_argument("--check-port-instructions", required=True, help="tests/check_port_instructions.py")
    parser.add_argument("--python", default=sys.executable)
    parser.add_argument("--objdump", required=True)
    parser.add_argument("--nm", required=True)
    parser.add_argument("--def", dest="def_file", required=True)
    parser.add_argument("--header", required=True)
    parser.add_argument("--soname", default="")
    parser.add_argument("--libdir", default="lib", help="the libdir, relative to the prefix")
    parser.add_argument("--other-libdir", action="append", default=[],
                        help="the libdir of another width whose files the archive carries")
    parser.add_argument("--module", default="darozo32", help="the DLL's module name, without .dll")
    parser.add_argument("--interface-version", type=int, required=True, help="what VexaIoVersion returns")
    args = parser.parse_args()

    layout = Layout(args)
    packages = sorted(p for p in glob.glob(os.path.join(args.work, "*"))
                      if p.endswith((".zip", ".tar.gz")))
    contents = {package: relative(members(package), package) for package in packages}
    failures = []
    check_members(layout, packages, contents, failures)
    roots = {package: unpack(package, args.work) for package in packages}
    for package in packages:
        name = os.path.basename(package)
        check_flavours(args, layout, name, roots[package], contents[package], failures)
        check_exports(args, layout, name, roots[package], contents[package], failures)
    archives = [(os.path.basename(p), roots[p]) for p in packages]
    check_binding_imports(args, layout, archives, failures)
    check_pkg_config(args, layout, archives, failures)

    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
