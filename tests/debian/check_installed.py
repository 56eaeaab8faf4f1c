#!/usr/bin/env python3
"""Runs as root inside a clean chroot with the amd64 and i386 architectures
(scripts/test-debian makes it): installs the Debian packages of both widths
side by side, checks which files each holds, uses them as a user does (a C
program built through the CMake package and through pkg-config for each
width and run, the Python module, `darozo run --virtual` with a Python host
and a C host of each width), then removes and
purges them and checks that the system is file for file as it was before."""
import argparse
import glob
import os
import subprocess
import sys
import tempfile

TRIPLETS = {"amd64": "x86_64-linux-gnu", "i386": "i386-linux-gnu"}
DOCS = ["/usr/share/doc/{package}/copyright", "/usr/share/doc/{package}/changelog.gz"]
# Each package's files, its Debian docs aside, for the triplet {t}.
FILES = {
    "libdarozo32-3": ["/usr/lib/{t}/libdarozo32.so.3", "/usr/lib/{t}/libdarozo32.so.3.1.0"],
    "libdarozo32-dev": [
        "/usr/include/darozo32.h",
        "/usr/lib/{t}/libdarozo32.so",
        "/usr/lib/{t}/darozo32.def",
        "/usr/lib/{t}/cmake/darozo32/darozo32Config.cmake",
        "/usr/lib/{t}/cmake/darozo32/darozo32ConfigVersion.cmake",
        "/usr/lib/{t}/cmake/darozo32/darozo32Targets.cmake",
        "/usr/lib/{t}/cmake/darozo32/darozo32Targets-none.cmake",
        "/usr/lib/{t}/pkgconfig/darozo32.pc",
        "/usr/share/darozo32/bindings/darozo32.bas",
        "/usr/share/darozo32/bindings/darozo32.pas",
        "/usr/share/doc/libdarozo32-dev/README.md.gz",
        "/usr/share/doc/libdarozo32-dev/docs/real-board.md.gz",
        "/usr/share/doc/libdarozo32-dev/docs/reference.md.gz",
        "/usr/share/doc/libdarozo32-dev/docs/testing.md.gz",
        "/usr/share/doc/libdarozo32-dev/docs/trace-format.md.gz",
        "/usr/share/doc/libdarozo32-dev/docs/trace-waveform.png",
        "/usr/share/doc/libdarozo32-dev/docs/trace.gtkw",
        "/usr/share/doc/libdarozo32-dev/docs/virtual-board.md.gz",
    ],
    "darozo-host-support": [
        "/usr/lib/{t}/darozo32/virtual/libdarozo32.so.3",
        "/usr/lib/{t}/darozo32/virtual/libdarozo32.so.3.1.0",
        "/usr/lib/{t}/darozo32/virtual/libdarozo32-virtual-preload.so",
        "/usr/lib/{t}/darozo32/traced/libdarozo32.so.3",
        "/usr/lib/{t}/darozo32/traced/libdarozo32.so.3.1.0",
        "/usr/lib/{t}/darozo32/grant/libdarozo32-port-grant.so",
    ],
    # The waveform viewer's save file and the trace's format, which the
    # manual page points at, come with the tool.
    "darozo": ["/usr/bin/darozo", "/usr/share/man/man1/darozo.1.gz", "/usr/share/doc/darozo/docs/trace-format.md.gz",
               "/usr/share/doc/darozo/docs/trace.gtkw"],
    "python3-darozo32": ["/usr/lib/python3/dist-packages/darozo32.py"],
    "darozo-wine-support": ["/usr/lib/darozo32/wine/i386-windows/darozo32.dll",
                            "/usr/lib/darozo32/wine/x86_64-windows/darozo64.dll",
                            "/usr/lib/darozo32/wine-traced/i386-windows/darozo32.dll",
                            "/usr/lib/darozo32/wine-traced/x86_64-windows/darozo64.dll"],
}
# What Wine looks for to take a DLL for one of its builtins: these 32 bytes
# right after the DOS header.
WINE_BUILTIN_MARK = (0x40, b"Wine builtin DLL" + bytes(16))
SUGGESTED_WITH_THE_TOOL = "darozo-host-support:i386, darozo-wine-support, wine, gtkwave | pulseview | sigrok-cli"
# What is installed of each width: the tool once (it is Multi-Arch: foreign),
# the libraries, their development files and the host support for both.
INSTALLED = [("libdarozo32-3", "amd64"), ("libdarozo32-3", "i386"),
             ("libdarozo32-dev", "amd64"), ("libdarozo32-dev", "i386"),
             ("darozo-host-support", "amd64"), ("darozo-host-support", "i386"),
             ("darozo", "amd64"), ("python3-darozo32", "all"), ("darozo-wine-support", "all")]
# Left out of the comparison of the system before and after: what apt, dpkg
# and the kernel keep for themselves, and scratch space.
UNWATCHED = ("/proc", "/sys", "/dev", "/run", "/tmp", "/checks", "/var/cache", "/var/log",
             "/var/lib/dpkg", "/var/lib/apt")
COMPILERS = {"amd64": "gcc", "i386": "i686-linux-gnu-gcc"}
I386_TOOLCHAIN = """set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_COMPILER i686-linux-gnu-gcc)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
"""
PYTHON_HOST = """
import darozo32
lib = darozo32.load()
lib.VexaPortSet(0x300)
print(" ".join("%04X" % (word & 0xFFFF) for word in lib.read16(0x10, 3)))
"""

problems = []


def run(command, expected=None, environment=None, cwd=None):
    result = subprocess.run(command, capture_output=True, text=True, cwd=cwd, timeout=300,
                            env={**os.environ, **(environment or {})})
    if result.returncode != 0 or (expected is not None and expected not in result.stdout):
        problems.append(f"{' '.join(command)} exited {result.returncode}; printed {result.stdout.strip()[-2000:]!r} "
                        f"{result.stderr.strip()[-2000:]!r}" + (f"; expected {expected!r}" if expected else ""))
    return result.stdout


def snapshot():
    files = set()
    for root, directories, names in os.walk("/"):
        directories[:] = [d for d in directories if os.path.join(root, d) not in UNWATCHED]
        files.update(os.path.join(root, name) for name in names + directories)
    return files


def check_files(name, arch):
    listed = subprocess.run(["dpkg", "-L", f"{name}:{arch}"], capture_output=True, text=True).stdout.split()
    files = sorted(p for p in listed if os.path.islink(p) or not os.path.isdir(p))
    triplet = TRIPLETS.get(arch, "")
    expected = sorted(p.format(t=triplet, package=name) for p in FILES[name] + DOCS)
    if files != expected:
        problems.append(f"{name}:{arch} holds {sorted(set(files) - set(expected))} more and "
                        f"{sorted(set(expected) - set(files))} less than expected")


def check_consumer(consumer, arch, mode, work):
    build = os.path.join(work, f"consumer-{arch}-{mode}")
    configure = ["cmake", "-S", consumer, "-B", build, f"-DCONSUMER_USE_PKG_CONFIG={mode == 'pkg-config'}"]
    environment = {}
    if arch == "i386":
        toolchain = os.path.join(work, "i386.cmake")
        with open(toolchain, "w") as file:
            file.write(I386_TOOLCHAIN)
        configure.append(f"-DCMAKE_TOOLCHAIN_FILE={toolchain}")
        environment["PKG_CONFIG_LIBDIR"] = "/usr/lib/i386-linux-gnu/pkgconfig:/usr/share/pkgconfig"
    run(configure, environment=environment)
    run(["cmake", "--build", build])
    binary = os.path.join(build, "consumer")
    # The program is of the width asked for, and runs on that width's library.
    with open(binary, "rb") as file:
        elf_class = file.read(5)[4:]
    if elf_class != (b"\x01" if arch == "i386" else b"\x02"):
        problems.append(f"the {arch} consumer ({mode}) is not a {arch} program")
    run([binary], expected="darozo32 interface 3, ")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--packages", required=True, help="the folder of the .deb files of both widths")
    parser.add_argument("--consumer", required=True, help="the C project of tests/consumer")
    parser.add_argument("--host", required=True, help="tests/debian/board_host.c")
    args = parser.parse_args()
    before = snapshot()
    debs = []
    for name, arch in INSTALLED:
        found = glob.glob(os.path.join(args.packages, f"{name}_*_{arch}.deb"))
        if len(found) != 1:
            print(f"no single package {name} for {arch} in {args.packages}: {found}")
            return 1
        debs.append(found[0])
    environment = {"DEBIAN_FRONTEND": "noninteractive"}
    run(["apt-get", "install", "-y", "-q", "--no-install-recommends", *debs], environment=environment)
    if problems:
        print("\n".join(problems))
        return 1
    for name, arch in INSTALLED:
        check_files(name, arch)
    # What the tool's manual page points at: the other width's host support,
    # Wine's, and the waveform viewers.
    suggests = subprocess.run(["dpkg-query", "-W", "-f", "${Suggests}", "darozo:amd64"], capture_output=True,
                              text=True).stdout
    if suggests != SUGGESTED_WITH_THE_TOOL:
        problems.append(f"darozo:amd64 suggests {suggests!r}, not {SUGGESTED_WITH_THE_TOOL!r}")
    offset, mark = WINE_BUILTIN_MARK
    for dll in FILES["darozo-wine-support"]:
        with open(dll, "rb") as file:
            header = file.read(offset + len(mark))
        if header[:2] != b"MZ" or header[offset:] != mark:
            problems.append(f"{dll} is not a DLL marked as a Wine builtin: {header[:2]!r} ... {header[offset:]!r}")
    for arch, triplet in TRIPLETS.items():
        libdir = {"PKG_CONFIG_LIBDIR": f"/usr/lib/{triplet}/pkgconfig:/usr/share/pkgconfig"}
        # The system's folders are pkg-config's own: it names none of them.
        for options, expected in ((["--libs"], ["-ldarozo32"]), (["--cflags", "--modversion"], ["1.0.0"])):
            printed = run(["pkg-config", *options, "darozo32"], environment=libdir).split()
            if printed != expected:
                problems.append(f"pkg-config {' '.join(options)} printed {printed} for {arch}, not {expected}")

    work = tempfile.mkdtemp()
    for arch in TRIPLETS:
        for mode in ("package", "pkg-config"):
            check_consumer(args.consumer, arch, mode, work)
    run(["python3", "-I", "-c", "import darozo32; print(darozo32.load().VexaIoVersion())"], expected="3\n")

    with open(os.path.join(work, "words.txt"), "w") as words:
        words.write("0x1234 0xBEEF 0x0001\n")
    board = ["darozo", "--virtual", "--virtual-state", os.path.join(work, "board.state")]
    region = ["--base", "0x300", "--address", "0x10", "--format", "16"]
    run(board + ["load", *region, "words.txt"], expected="wrote 3 16-bit words", cwd=work)
    run(board + ["dump", *region, "--count", "3"], expected="0010: 1234 BEEF 0001", cwd=work)
    run(board + ["run", "--base", "0x300", "--", "python3", "-I", "-c", PYTHON_HOST], expected="1234 BEEF 0001\n",
        cwd=work)
    # The amd64 tool puts each width's host support under a host of that width.
    for arch, compiler in COMPILERS.items():
        host = os.path.join(work, f"board_host_{arch}")
        run([compiler, "-std=c99", "-Wall", "-Werror", args.host, "-o", host, "-ldarozo32"])
        bits = 32 if arch == "i386" else 64
        run(board + ["run", "--base", "0x300", "--", host], expected=f"1234 BEEF 0001, {bits}-bit host\n", cwd=work)

    names = [f"{name}:{arch}" for name, arch in INSTALLED]
    run(["dpkg", "-r", *names])
    removed = snapshot()
    run(["dpkg", "--purge", *names])
    purged = snapshot()
    for when, after in (("removed", removed), ("purged", purged)):
        if after != before:
            problems.append(f"once {when}, the system has {sorted(after - before)} more "
                            f"and {sorted(before - after)} less")
    left = subprocess.run(["dpkg-query", "-W", "-f", "${binary:Package} ${db:Status-Abbrev}\n", *names],
                          capture_output=True, text=True).stdout.strip()
    if left:
        problems.append(f"dpkg still knows {left!r}")
    print("\n".join(problems) if problems else f"installed, used and removed: {', '.join(names)}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
