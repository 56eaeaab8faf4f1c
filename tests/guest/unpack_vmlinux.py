#!/usr/bin/env python3
"""Unpacks the ELF vmlinux from a bzImage, for a direct PVH boot in QEMU,
which skips the decompressor and the real-mode setup (a few seconds under
TCG). Fails, leaving nothing, unless the result is an ELF with a PVH note.

Usage: unpack_vmlinux.py BZIMAGE OUTPUT
"""
import lzma
import struct
import sys
import zlib

XEN_ELFNOTE_PHYS32_ENTRY = 18


def candidates(image):
    for magic, unpack in ((b"\xfd7zXZ\x00", lambda data: lzma.LZMADecompressor().decompress(data)),
                          (b"\x1f\x8b\x08", lambda data: zlib.decompressobj(16 + zlib.MAX_WBITS).decompress(data))):
        start = image.find(magic)
        while start >= 0:
            try:
                yield unpack(image[start:])
            except (lzma.LZMAError, zlib.error, EOFError):
                pass
            start = image.find(magic, start + 1)


def has_pvh_note(elf):
    if elf[:4] != b"\x7fELF" or elf[4] != 2:
        return False
    phoff, = struct.unpack_from("<Q", elf, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", elf, 0x36)
    for index in range(phnum):
        kind, _, offset, _, _, size = struct.unpack_from("<IIQQQQ", elf, phoff + index * phentsize)
        if kind != 4:  # PT_NOTE
            continue
        at = offset
        while at + 12 <= offset + size:
            namesz, descsz, note = struct.unpack_from("<III", elf, at)
            name = elf[at + 12:at + 12 + namesz].rstrip(b"\0")
            if name == b"Xen" and note == XEN_ELFNOTE_PHYS32_ENTRY:
                return True
            at += 12 + (namesz + 3) // 4 * 4 + (descsz + 3) // 4 * 4
    return False


def main():
    source, output = sys.argv[1:3]
    with open(source, "rb") as file:
        image = file.read()
    for elf in candidates(image):
        if has_pvh_note(elf):
            with open(output, "wb") as file:
                file.write(elf)
            return 0
    print(f"unpack_vmlinux.py: no ELF kernel with a PVH entry inside {source}", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
