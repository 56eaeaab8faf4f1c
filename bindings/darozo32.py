"""darozo32 for Python, through ctypes: x86 port I/O, block transfers to the
I/O-mapped add-in board, and slices of the performance counter.

Works on Windows (darozo32.dll, or darozo64.dll for a 64-bit interpreter,
loaded with ctypes.windll's loader, so __stdcall on 32-bit Windows) and on
Linux (libdarozo32.so, ctypes.cdll's loader). The interpreter and the library
must have the same bitness. On Windows, Python looks for a DLL named without
a path only beside the program and in the system folders; one it does not
find there is taken from the zip this module was unpacked from
(bindings\darozo32.py, bin\darozo64.dll); else pass the full path, set
DAROZO32_LIBRARY, or call os.add_dll_directory() first. On Linux, a library
the system does not find by its name is taken from the installed tree this
module lies in (<prefix>/lib/python3/dist-packages/darozo32.py,
<prefix>/lib/x86_64-linux-gnu/libdarozo32.so.3 for a 64-bit interpreter).

    import array, darozo32
    lib = darozo32.load()                  # or load("/path/to/libdarozo32.so")
    lib.VexaPortSet(0x300)
    image = lib.read16(0x0100, 256)        # array('h') of 256 words
    lib.write16(darozo32.FORMAT_24BIT | 0x0200, image)
    lib.VexaReset()

Every C function is an attribute of the object load() returns, with the exact
argument and result types of darozo32.h (ports are c_uint16, so 0xFFFF is
written as is). The helpers read16/read/write16/write and the *_into forms
take array.array('h') / array.array('i') (or any 16-bit / 32-bit signed
ctypes array, or for writes any sequence of ints) and never need NumPy.

The library executes IN and OUT itself: the process must already hold the
right to do port I/O, or the first port access faults. The version and clock
functions, and board functions with no board selected, touch no port.
"""

import array
import ctypes
import ctypes.util
import os
import sys
import sysconfig

__all__ = ["Darozo32", "load", "INTERFACE_VERSION", "FORMAT_24BIT", "MAX_COUNT", "LIBRARY_ENV"]

#: What VexaIoVersion returns for the interface this module describes.
INTERFACE_VERSION = 3
#: Bit 14 of a board address: move 24-bit words instead of 16-bit ones.
FORMAT_24BIT = 0x4000
#: The largest count one transfer call takes (its count is a signed 16-bit number).
MAX_COUNT = 0x7FFF
#: The environment variable that names the library file to load.
LIBRARY_ENV = "DAROZO32_LIBRARY"

_int16 = ctypes.c_int16
_uint16 = ctypes.c_uint16
_int32 = ctypes.c_int32
_p_int16 = ctypes.POINTER(ctypes.c_int16)
_p_int32 = ctypes.POINTER(ctypes.c_int32)

#: name: (result type, argument types), exactly as darozo32.h declares them.
SIGNATURES = {
    "VexaIoVersion": (_int16, ()),
    "VexaInpb": (_int16, (_uint16,)),
    "VexaInpw": (_int16, (_uint16,)),
    "VexaOutpb": (_int32, (_uint16, _int32)),
    "VexaOutpw": (_int16, (_uint16, _int16)),
    "VexaPortSet": (_int16, (_int16,)),
    "VexaReset": (None, ()),
    "VexaMemoryRead": (None, (_int16, _p_int32, _int16)),
    "VexaMemoryWrite": (None, (_int16, _p_int32, _int16)),
    "VexaMemoryRead16": (None, (_int16, _p_int16, _int16)),
    "VexaMemoryWrite16": (None, (_int16, _p_int16, _int16)),
    "QueryCounter": (_int32, (_int16,)),
    "QueryFrequency": (_int32, (_int16,)),
}

_WINDOWS = sys.platform == "win32"
_SONAME = "libdarozo32.so.%d" % INTERFACE_VERSION


def _windows_dll(pointer_bytes=ctypes.sizeof(ctypes.c_void_p)):
    """The DLL of the interpreter's width: 64-bit Windows has its own name."""
    return "darozo64.dll" if pointer_bytes == 8 else "darozo32.dll"


def _default_library():
    if _WINDOWS:
        return _windows_dll()
    return ctypes.util.find_library("darozo32") or _SONAME


def _in_tree(name, windows=_WINDOWS, here=None):
    """Where the tree this module was installed with keeps the library `name`."""
    here = here or os.path.dirname(os.path.abspath(__file__))
    if windows:
        # The zip: bindings\darozo32.py, and the DLL in bin.
        return os.path.normpath(os.path.join(here, os.pardir, "bin", name))
    # The module lies in <prefix>/lib/python3/dist-packages; the library in
    # <prefix>/lib/<multiarch triplet>, the interpreter's own.
    lib = os.path.join(here, os.pardir, os.pardir)
    return os.path.normpath(os.path.join(lib, sysconfig.get_config_var("MULTIARCH") or "", _SONAME))


def _load_default(loader):
    """(path, library): by the usual name, searched the platform's way, so that
    LD_LIBRARY_PATH (naming the virtual board's folder, say) still chooses it;
    failing that, the library of the installed tree this module lies in."""
    name = _default_library()
    try:
        return name, loader(name)
    except OSError:
        in_tree = _in_tree(name)
        if not os.path.isfile(in_tree):
            raise
        return in_tree, loader(in_tree)


def _word_address(address):
    """A board address as the signed 16-bit number the library takes (bit 15 is ignored)."""
    return ctypes.c_int16(address & 0xFFFF).value


class Darozo32:
    """One loaded darozo32 library.

    The C functions are attributes (lib.VexaInpb(0x378)); the helpers below
    add buffer handling. Create it with load().
    """

    def __init__(self, path=None):
        """Loads the library from path, else from $DAROZO32_LIBRARY, else by its usual name."""
        loader = ctypes.WinDLL if _WINDOWS else ctypes.CDLL
        chosen = path or os.environ.get(LIBRARY_ENV)
        if chosen:
            self.path, self.raw = chosen, loader(chosen)
        else:
            self.path, self.raw = _load_default(loader)
        for name, (restype, argtypes) in SIGNATURES.items():
            function = getattr(self.raw, name)
            function.restype = restype
            function.argtypes = argtypes
            setattr(self, name, function)

    def version(self):
        """The interface version the loaded library implements (VexaIoVersion)."""
        return self.VexaIoVersion()

    def counter(self):
        """The whole 64-bit counter. Each slice is a fresh sample, so the high half is
        read before and after the low half and the pair is taken only when both agree."""
        while True:
            high = self.QueryCounter(4) & 0xFFFFFFFF
            low = self.QueryCounter(0) & 0xFFFFFFFF
            if self.QueryCounter(4) & 0xFFFFFFFF == high:
                return (high << 32) | low

    def frequency(self):
        """The counter's frequency in ticks per second, as one integer."""
        return ((self.QueryFrequency(4) & 0xFFFFFFFF) << 32) | (self.QueryFrequency(0) & 0xFFFFFFFF)

    def read16_into(self, address, buffer, count=None):
        """Reads count 16-bit results (default: the buffer's length) into buffer, an array('h') or c_int16 array."""
        pointer, count, _keep = _pointer(buffer, ctypes.c_int16, count, writable=True)
        self.VexaMemoryRead16(_word_address(address), pointer, count)
        return buffer

    def read_into(self, address, buffer, count=None):
        """Reads count 32-bit results (default: the buffer's length) into buffer, an array('i') or c_int32 array."""
        pointer, count, _keep = _pointer(buffer, ctypes.c_int32, count, writable=True)
        self.VexaMemoryRead(_word_address(address), pointer, count)
        return buffer

    def read16(self, address, count):
        """Reads count words from the board address; returns an array('h')."""
        return self.read16_into(address, _new_array(ctypes.c_int16, count))

    def read(self, address, count):
        """Reads count words from the board address; returns an array('i') (0..65535 or 0..0xFFFFFF)."""
        return self.read_into(address, _new_array(ctypes.c_int32, count))

    def write16(self, address, values, count=None):
        """Writes count 16-bit values (default: all) from an array('h'), a c_int16 array or a sequence of ints."""
        pointer, count, _keep = _pointer(values, ctypes.c_int16, count, writable=False)
        self.VexaMemoryWrite16(_word_address(address), pointer, count)

    def write(self, address, values, count=None):
        """Writes count 32-bit values (default: all) from an array('i'), a c_int32 array or a sequence of ints."""
        pointer, count, _keep = _pointer(values, ctypes.c_int32, count, writable=False)
        self.VexaMemoryWrite(_word_address(address), pointer, count)


def load(path=None):
    """Loads darozo32 and returns a Darozo32 object.

    path names the library file; without it $DAROZO32_LIBRARY does, and
    without that the usual name (darozo32.dll, darozo64.dll for a 64-bit
    interpreter on Windows, libdarozo32.so.3) is searched the platform's way,
    then where the installed tree keeps it (the zip's bin folder, the tree's
    lib folder).
    """
    return Darozo32(path)


def _typecode_for(ctype):
    return next(code for code in "hilq" if array.array(code).itemsize == ctypes.sizeof(ctype))


def _new_array(ctype, count):
    if not 0 <= count <= MAX_COUNT:
        raise ValueError("count must lie from 0 to %d" % MAX_COUNT)
    return array.array(_typecode_for(ctype), bytes(count * ctypes.sizeof(ctype)))


def _pointer(buffer, ctype, count, writable):
    """(pointer for the C call, element count, object to keep alive) for a buffer of ctype elements."""
    width = ctypes.sizeof(ctype)
    if isinstance(buffer, ctypes.Array):
        element = buffer._type_
        if ctypes.sizeof(element) != width or element(-1).value != -1:
            raise TypeError("expected a ctypes array of %d-bit signed integers" % (8 * width))
        length = len(buffer)
        storage = buffer
    elif isinstance(buffer, array.array):
        if buffer.itemsize != width or buffer.typecode not in "hilq":
            raise TypeError("expected an array.array of %d-bit signed integers ('%s')"
                            % (8 * width, _typecode_for(ctype)))
        length = len(buffer)
        storage = (ctype * length).from_buffer(buffer) if length else None
    elif writable:
        raise TypeError("a buffer to read into must be an array.array or a ctypes array")
    else:
        values = list(buffer)
        length = len(values)
        limit = 1 << (8 * width)
        for value in values:
            if not -limit // 2 <= value < limit:
                raise ValueError("%r does not fit in %d bits" % (value, 8 * width))
        storage = (ctype * length)(*[ctype(value).value for value in values])
    if count is None:
        count = length
    if not 0 <= count <= length:
        raise ValueError("count %d exceeds the buffer's %d elements" % (count, length))
    if count > MAX_COUNT:
        raise ValueError("one transfer moves at most %d words" % MAX_COUNT)
    if count == 0:
        return None, 0, storage
    return ctypes.cast(storage, ctypes.POINTER(ctype)), count, storage
