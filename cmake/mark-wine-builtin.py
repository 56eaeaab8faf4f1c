#!/usr/bin/env python3
"""Copies a DLL marked as a Wine builtin, which Wine loads from a folder of
WINEDLLPATH for a module whose load order is "builtin". The mark is what
`winebuild --builtin` writes, without Wine's tools: the 32 bytes right after
the DOS header hold "Wine builtin DLL" padded with NULs. They lie in the DOS
stub, which the PE headers start after, so nothing else changes.

Usage: mark-wine-builtin.py INPUT OUTPUT   (OUTPUT is replaced only if it differs)
"""
import os
import struct
import sys

MARK = b"Wine builtin DLL".ljust(32, b"\0")
DOS_HEADER = 0x40


def marked(image, name):
    if image[:2] != b"MZ" or len(image) < DOS_HEADER:
        sys.exit(f"mark-wine-builtin: {name} is not a PE file")
    pe_header = struct.unpack_from("<I", image, 0x3C)[0]
    if pe_header < DOS_HEADER + len(MARK) or image[pe_header:pe_header + 4] != b"PE\0\0":
        sys.exit(f"mark-wine-builtin: {name} has no room for the mark before its PE header (at {pe_header:#x})")
    return image[:DOS_HEADER] + MARK + image[DOS_HEADER + len(MARK):]


def main():
    source, target = sys.argv[1:3]
    with open(source, "rb") as file:
        image = marked(file.read(), source)
    try:
        with open(target, "rb") as file:
            if file.read() == image:
                return
    except FileNotFoundError:
        pass
    os.makedirs(os.path.dirname(target) or ".", exist_ok=True)
    temporary = target + ".new"
    with open(temporary, "wb") as file:
        file.write(image)
    os.replace(temporary, target)


if __name__ == "__main__":
    main()
