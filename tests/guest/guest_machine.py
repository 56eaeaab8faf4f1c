"""The QEMU guest that runs the checks on real ports: its initramfs, its
boot, and what comes back out of it (the console's step reports, QEMU's
bus trace and the debug console's file).

The guest runs a list of steps, each a shell command, one after another.
Before each step a marker (a 32-bit write, a width the library never makes)
goes to MARKER_PORT, so that the trace splits into one segment per step;
programs that run several cases mark each case the same way.
"""
import base64
import os
import re
import shlex
import shutil
import subprocess
import time
from dataclasses import dataclass, field

# Ports the guest's devices answer (QEMU, -nodefaults):
TESTDEV = 0xE0        # pc-testdev: one 32-bit read/write register at 0xE0 to 0xE3
DEBUGCON = 0xE9       # isa-debugcon: bytes written go to a file on the host
DEBUG_EXIT = 0xF4     # isa-debug-exit: a write ends QEMU with (value << 1) | 1
FINISHED = 0x31       # written there after the last step: QEMU's own errors end it with 1
CMOS_INDEX, CMOS_DATA = 0x70, 0x71
PARALLEL = 0x9000     # isa-parallel: its data register latches a byte
MARKER_PORT = 0x0E10  # no device: it reads as all ones, but every access is traced
MARKER_TAG = 0xDA320000

# The kernel's own port traffic while the steps run: its console.
CONSOLE_PORTS = range(0x3F8, 0x400)

# The search path of /init's shell, and of a user's login there.
GUEST_PATH = "/bin:/usr/bin:/usr/sbin"
PREPARATION_FAILED = "@@guest preparation failed: "

# The modules of the kernel's package (tests/guest/kernel keeps them beside
# it) that reach this machine's folders over virtio-9p and lay them under the
# guest's own, in the order they load.
SHARE_MODULES = ("virtio_ring", "virtio", "virtio_pci_modern_dev", "virtio_pci_legacy_dev", "virtio_pci", "netfs",
                 "fscache", "9pnet", "9pnet_virtio", "9p", "overlay")


class GuestError(Exception):
    pass


@dataclass(frozen=True)
class Share:
    """A folder of this machine that the guest mounts over virtio-9p. The
    ids of its files pass through as they are (QEMU runs as root), so that
    a file of uid 1000 here is guest's there."""
    tag: str
    path: str        # on this machine
    mount: str       # in the guest
    read_only: bool

    def device(self, index):
        readonly = ",readonly=on" if self.read_only else ""
        # Modern virtio alone: a legacy device would put its doorbell on a
        # port, in the middle of the steps' bus trace.
        return ["-fsdev", f"local,id=share{index},path={self.path},security_model=passthrough{readonly}",
                "-device", f"virtio-9p-pci,fsdev=share{index},mount_tag={self.tag},disable-legacy=on"]

    def mount_command(self):
        # The files do not change behind the guest's back while it runs, so
        # it may cache them: Wine maps its DLLs, and an uncached 9p mapping
        # can miss their code.
        options = "trans=virtio,version=9p2000.L,msize=512000,cache=loose" + (",ro" if self.read_only else "")
        return f"mkdir -p {shlex.quote(self.mount)} && mount -t 9p -o {options} {self.tag} {shlex.quote(self.mount)}"


@dataclass(frozen=True)
class Access:
    """One port access on the guest's bus, as QEMU traced it."""
    kind: str   # "R" or "W"
    size: int   # bytes
    port: int
    value: int

    def __repr__(self):
        return f"{self.kind}{self.size * 8}(0x{self.port:04X}, 0x{self.value:0{self.size * 2}X})"


def W(port, value):
    return Access("W", 2, port, value)


def R(port, value=0xFFFF):
    return Access("R", 2, port, value)


def Wb(port, value):
    return Access("W", 1, port, value)


def Rb(port, value=0xFF):
    return Access("R", 1, port, value)


@dataclass
class Step:
    mark: int
    name: str
    command: str
    rc: int = None
    out: str = ""
    err: str = ""
    bus: list = field(default_factory=list)
    seconds: float = None  # from its start to its end, by the guest's clock


class Plan:
    """The steps for one boot, in order, and the markers that split them."""

    def __init__(self):
        self.steps = []
        self._next_mark = 1

    def new_mark(self):
        mark = self._next_mark
        self._next_mark += 1
        return mark

    def step(self, name, command):
        step = Step(self.new_mark(), name, command)
        self.steps.append(step)
        return step


def _elf_dependencies(path, library_path=()):
    """The shared objects that `path` loads, as absolute paths (ldd also
    reads i386 programs, through the i386 loader). `library_path` stands in
    for run paths that name where a package puts its own libraries."""
    environment = dict(os.environ, LD_LIBRARY_PATH=":".join(library_path)) if library_path else None
    output = subprocess.run(["ldd", path], capture_output=True, text=True, check=True, env=environment).stdout
    if "not found" in output:
        raise GuestError(f"{path} needs libraries this machine lacks:\n{output}")
    found = []
    for line in output.splitlines():
        match = re.search(r"(/\S+) \(0x", line)
        if match:
            found.append(match.group(1))
    return found


def _is_elf(path):
    with open(path, "rb") as file:
        return file.read(4) == b"\x7fELF"


class Initramfs:
    """A root file system for the guest: busybox, the given programs at the
    same absolute paths as on this machine (their run paths then hold), and
    every library they load.

    The archive makes every file root's; what belongs to someone else is
    handed over by /init before the first step (`preparation`)."""

    def __init__(self, root):
        self.root = root
        self.preparation = []
        if os.path.exists(root):
            shutil.rmtree(root)
        for directory in ("bin", "dev", "proc", "sys", "tmp", "etc", "root"):
            os.makedirs(os.path.join(root, directory))
        self.copy("/bin/busybox", "/bin/busybox")

    def _path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def copy(self, source, target=None):
        target = os.path.join(self.root, (target or source).lstrip("/"))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        if not os.path.exists(target):
            shutil.copy2(source, target, follow_symlinks=True)

    def tree(self, source, target):
        shutil.copytree(source, os.path.join(self.root, target.lstrip("/")), symlinks=True, dirs_exist_ok=True)

    def program(self, path):
        self.copy(path)
        for library in _elf_dependencies(path):
            self.copy(library)

    def library_links(self, path):
        """A shared library under every name its directory gives it."""
        directory = os.path.dirname(path)
        stem = os.path.basename(path).split(".so")[0] + ".so"
        for name in os.listdir(directory):
            if name.startswith(stem):
                self.copy(os.path.join(directory, name))

    def unpacked(self, package, path):
        """A file or folder of an unpacked package at its path in the package,
        modes kept, and the libraries of this machine that its programs load
        (the package's own come with it where it puts them)."""
        package = os.path.abspath(package)
        source = os.path.join(package, path.lstrip("/"))
        if os.path.isdir(source):
            self.tree(source, path)
            files = [os.path.join(folder, name) for folder, _, names in os.walk(source) for name in names]
        else:
            self.copy(source, path)
            files = [source]
        own_folders = sorted({folder for folder, _, names in os.walk(package) if any(".so" in name for name in names)})
        for file in files:
            if os.path.isfile(file) and not os.path.islink(file) and _is_elf(file):
                for library in _elf_dependencies(file, own_folders):
                    if not library.startswith(package + os.sep):
                        self.copy(library)

    def write(self, path, text, mode=0o644):
        target = self._path(path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "w") as file:
            file.write(text)
        os.chmod(target, mode)

    def directory(self, path, mode, owner):
        """A folder that belongs to `owner`, (uid, gid)."""
        os.makedirs(self._path(path), exist_ok=True)
        os.chmod(self._path(path), mode)
        self.preparation.append(f"chown {owner[0]}:{owner[1]} {shlex.quote(path)}")

    def modules(self, folder, names):
        """Kernel modules from `folder`, loaded by /init before the steps."""
        for name in names:
            path = os.path.join(folder, f"{name}.ko")
            if not os.path.exists(path):
                raise GuestError(f"{path} is missing (tests/guest/kernel keeps the kernel's modules beside it)")
            self.copy(path, f"/modules/{name}.ko")
            self.preparation.append(f"insmod /modules/{name}.ko")

    def hostname(self, name):
        self.write("/etc/hostname", f"{name}\n")
        self.write("/etc/hosts", f"127.0.0.1\tlocalhost\n127.0.1.1\t{name}\n")
        self.preparation.append("hostname -F /etc/hostname")

    def pack(self, output):
        # Uncompressed: the guest's emulated processor would take longer to
        # inflate it than QEMU takes to load it.
        names = subprocess.run(["find", "."], cwd=self.root, capture_output=True, check=True).stdout
        with open(output, "wb") as file:
            subprocess.run(["cpio", "-o", "-H", "newc", "--quiet", "-R", "0:0"], cwd=self.root, input=names,
                           stdout=file, check=True)


def install_sudo(root, package, policies):
    """Debian's sudo from its unpacked package, with Debian's /etc/sudoers,
    quiet where the guest has no network or syslog, and `policies`
    ({name: rules}) in /etc/sudoers.d. PAM (this machine's) lets every
    request through, so that sudoers alone decides."""
    root.unpacked(package, "/usr/bin/sudo")
    plugin_folders = [folder for folder in ("/usr/libexec/sudo", "/usr/lib/sudo")
                      if os.path.isdir(os.path.join(package, folder.lstrip("/")))]
    if not plugin_folders:
        raise GuestError(f"{package} holds no sudo plugins in /usr/libexec/sudo or /usr/lib/sudo")
    for folder in plugin_folders:
        root.unpacked(package, folder)
    with open(os.path.join(package, "etc", "sudoers")) as file:
        debian_sudoers = file.read()
    root.write("/etc/sudoers", debian_sudoers + "\nDefaults !lecture, !fqdn, !syslog\n", 0o440)
    for name, rules in policies.items():
        root.write(f"/etc/sudoers.d/{name}", rules, 0o440)

    sudoers_plugin = os.path.join(package, plugin_folders[0].lstrip("/"), "sudoers.so")
    libpam = [library for library in _elf_dependencies(sudoers_plugin, [os.path.dirname(sudoers_plugin)])
              if os.path.basename(library).startswith("libpam.so")]
    if not libpam:
        raise GuestError(f"{sudoers_plugin} loads no libpam")
    pam_permit = os.path.join(os.path.dirname(libpam[0]), "security", "pam_permit.so")
    if not os.path.exists(pam_permit):
        raise GuestError(f"{pam_permit} is missing (scripts/install-deps installs libpam-modules)")
    root.program(pam_permit)
    root.write("/etc/pam.d/sudo", "".join(f"{kind} required pam_permit.so\n"
                                          for kind in ("auth", "account", "session", "password")))


def init_script(plan, marker_program, preparation=()):
    """The guest's /init: prepares the root, runs every step and reports each
    on the console."""
    lines = [
        "#!/bin/busybox sh",
        "/bin/busybox --install -s /bin",
        f"export PATH={GUEST_PATH}",
        "mount -t proc proc /proc",
        "mount -t sysfs sys /sys",
        "mount -t devtmpfs dev /dev",
        # The root is already a writable tmpfs (with the extended attributes
        # setcap needs); a mount on /tmp would hide a build tree kept there.
        "chmod 1777 /tmp",
        "cd /tmp",
    ]
    lines += [f'said=$({command} 2>&1) || echo {shlex.quote(PREPARATION_FAILED + command)}": $said"'
              for command in preparation]
    lines += [
        "report() {",
        '  echo "@@step $1 $2 $3 $(cut -d" " -f1 /proc/uptime)"',
        "  base64 /tmp/step.out",
        '  echo "@@stderr $1"',
        "  base64 /tmp/step.err",
        '  echo "@@end $1"',
        "}",
        'echo "@@guest up $(cut -d" " -f1 /proc/uptime)"',
    ]
    for step in plan.steps:
        lines.append(f"{marker_program} ioperm 0x{MARKER_PORT:04X} 4 mark 0x{MARKER_PORT:04X} {step.mark} >/dev/null")
        lines.append('started=$(cut -d" " -f1 /proc/uptime)')
        lines.append(f"sh -c {shlex.quote(step.command)} </dev/null >/tmp/step.out 2>/tmp/step.err")
        lines.append(f"report {step.mark} $? $started")
    closing = plan.new_mark()
    lines += [
        f"{marker_program} ioperm 0x{MARKER_PORT:04X} 4 mark 0x{MARKER_PORT:04X} {closing} >/dev/null",
        'echo "@@guest done $(cut -d" " -f1 /proc/uptime)"',
        # The exit device ends QEMU; poweroff only if it is missing.
        f"printf '\\{FINISHED:03o}' | dd of=/dev/port bs=1 seek={DEBUG_EXIT} count=1 2>/dev/null",
        "poweroff -f",
    ]
    return "\n".join(lines) + "\n"


def accelerator():
    """KVM only where the processor can run it; TCG everywhere else."""
    try:
        with open("/proc/cpuinfo") as file:
            flags = re.search(r"^flags\s*:(.*)$", file.read(), re.MULTILINE)
    except OSError:
        flags = None
    usable = flags and re.search(r"\b(vmx|svm)\b", flags.group(1)) and os.access("/dev/kvm", os.R_OK | os.W_OK)
    return "kvm" if usable else "tcg"


@dataclass
class Boot:
    serial: str
    trace_path: str
    debugcon: bytes
    seconds: float
    guest_up: float
    guest_done: float
    accelerator: str


def boot(kernel, initramfs, directory, timeout, shares=()):
    serial = os.path.join(directory, "serial.log")
    trace = os.path.join(directory, "trace.log")
    debugcon = os.path.join(directory, "debugcon.out")
    for path in (serial, trace, debugcon):
        if os.path.exists(path):
            os.remove(path)
    accel = accelerator()
    command = [
        "qemu-system-x86_64", "-nodefaults", "-display", "none", "-monitor", "none", "-no-reboot",
        # Without SMAP: under QEMU 7.2's TCG, with it, every Wine process
        # oopses at its return to user mode.
        "-machine", "pc", "-accel", accel, "-cpu", "max,-smap", "-m", "1024",
        "-smp", "1",
        "-kernel", kernel, "-initrd", initramfs,
        # A reliable TSC: the kernel then keeps no clock watchdog, which could
        # read the ACPI timer's port in the middle of a step.
        "-append", "console=ttyS0 quiet panic=-1 rdinit=/init tsc=reliable",
        "-serial", f"file:{serial}",
        "-device", "pc-testdev",
        "-chardev", f"file,id=debugcon,path={debugcon}",
        "-device", f"isa-debugcon,iobase=0x{DEBUGCON:X},chardev=debugcon",
        "-device", f"isa-debug-exit,iobase=0x{DEBUG_EXIT:X},iosize=0x04",
        "-chardev", "null,id=parallel",
        "-device", f"isa-parallel,iobase=0x{PARALLEL:X},chardev=parallel",
        "-trace", "memory_region_ops_read", "-trace", "memory_region_ops_write", "-D", trace,
    ]
    for index, share in enumerate(shares):
        command += share.device(index)
    started = time.monotonic()
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=timeout)
    except FileNotFoundError:
        raise GuestError("qemu-system-x86_64 is not installed (scripts/install-deps installs qemu-system-x86)")
    except subprocess.TimeoutExpired:
        raise GuestError(f"the guest did not finish within {timeout} s; its console:\n{_tail(serial)}")
    seconds = time.monotonic() - started
    if result.returncode != FINISHED << 1 | 1:
        raise GuestError(f"QEMU ended with status {result.returncode}, not through the exit device after the last "
                         f"step (a guest that cannot boot or that crashed)\nQEMU said: {result.stderr.strip()}\n"
                         f"the guest's console:\n{_tail(serial)}")
    with open(serial, errors="replace") as file:
        console = file.read()
    failed = [line for line in console.splitlines() if line.startswith(PREPARATION_FAILED)]
    if failed:
        raise GuestError("/init could not prepare the root:\n" + "\n".join(failed))
    up = re.search(r"@@guest up ([0-9.]+)", console)
    done = re.search(r"@@guest done ([0-9.]+)", console)
    if not up or not done:
        raise GuestError(f"the guest never reported its start and end; its console:\n{_tail(serial)}")
    with open(debugcon, "rb") as file:
        written = file.read()
    return Boot(console, trace, written, seconds, float(up.group(1)), float(done.group(1)), accel)


def _tail(path, lines=40):
    try:
        with open(path, errors="replace") as file:
            return "\n".join(file.read().splitlines()[-lines:])
    except OSError:
        return "(no console output)"


def read_reports(console, plan):
    """Fills each step's exit status and output from the console."""
    pattern = re.compile(r"@@step (\d+) (\d+) ([0-9.]+) ([0-9.]+)\r?\n(.*?)@@stderr \1\r?\n(.*?)@@end \1\r?\n",
                         re.DOTALL)
    reports = {int(m.group(1)): m for m in pattern.finditer(console)}
    for step in plan.steps:
        report = reports.get(step.mark)
        if report is None:
            raise GuestError(f"step {step.mark} ({step.name}) left no report on the console")
        step.rc = int(report.group(2))
        step.seconds = float(report.group(4)) - float(report.group(3))
        step.out = base64.b64decode("".join(report.group(5).split())).decode(errors="replace")
        step.err = base64.b64decode("".join(report.group(6).split())).decode(errors="replace")


TRACE_LINE = re.compile(r"^memory_region_ops_(read|write) cpu -?\d+ mr 0x[0-9a-f]+ addr 0x([0-9a-f]+) "
                        r"value 0x([0-9a-f]+) size (\d+)")


def read_trace(path):
    """Splits the guest's port accesses at the markers: {mark: [Access]}.
    Memory-mapped registers (all far above the 64K ports) are left out, and
    so is the kernel's console."""
    segments = {}
    current = None
    with open(path, errors="replace") as file:
        for line in file:
            match = TRACE_LINE.match(line)
            if not match:
                continue
            port = int(match.group(2), 16)
            if port > 0xFFFF:
                continue
            size = int(match.group(4))
            # Ports with no device log their all-ones answer 64 bits wide.
            value = int(match.group(3), 16) & ((1 << 8 * size) - 1)
            access = Access("R" if match.group(1) == "read" else "W", size, port, value)
            if access.kind == "W" and access.size == 4 and port == MARKER_PORT and \
                    access.value & 0xFFFF0000 == MARKER_TAG:
                current = access.value & 0xFFFF
                segments[current] = []
                continue
            if current is None or port in CONSOLE_PORTS:
                continue
            segments[current].append(access)
    return segments
