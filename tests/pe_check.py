#!/usr/bin/env python3
"""Checks a built launcher as an independent PE reader sees it: a PE32+ x64
GUI program with an icon group, a version block with the configured names
and a manifest asking for asInvoker and long-path awareness, needing no DLL
beyond those that Windows ships."""
import sys

import pefile

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "advapi32.dll"}


def main(path, company, product, version):
    pe = pefile.PE(path)
    failures = []

    def expect(condition, what):
        if not condition:
            failures.append(what)

    expect(pe.OPTIONAL_HEADER.Magic == 0x20B, "PE32+ optional header")
    expect(pe.FILE_HEADER.Machine == 0x8664, "x64 machine")
    expect(pe.OPTIONAL_HEADER.Subsystem == 2, "GUI subsystem")
    dlls = {entry.dll.decode().lower() for entry in pe.DIRECTORY_ENTRY_IMPORT}
    expect(dlls <= SYSTEM_DLLS, f"only system DLLs, found {sorted(dlls)}")

    types = {entry.id: entry for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries}
    expect(14 in types, "an icon group (RT_GROUP_ICON)")
    expect(3 in types, "icons (RT_ICON)")
    expect(16 in types, "a version block (RT_VERSION)")
    expect(24 in types, "a manifest (RT_MANIFEST)")
    expect(10 not in types, "no payload in the plain launcher")

    strings = {}
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    expect(strings.get("CompanyName") == company, f"CompanyName {company!r}, found {strings.get('CompanyName')!r}")
    expect(strings.get("ProductName") == product, f"ProductName {product!r}")
    expect(strings.get("FileVersion") == version, f"FileVersion {version!r}")
    fixed = pe.VS_FIXEDFILEINFO[0]
    numbers = [fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
               fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF]
    expect(".".join(map(str, numbers)) == version, f"fixed file version {numbers}")

    if 24 in types:
        data = types[24].directory.entries[0].directory.entries[0].data.struct
        manifest = pe.get_data(data.OffsetToData, data.Size).decode()
        expect('level="asInvoker"' in manifest, "asInvoker execution level")
        expect("<longPathAware" in manifest and ">true</longPathAware>" in manifest, "long-path awareness")

    for failure in failures:
        print(f"FAIL: {failure}")
    print(f"{path}: {'ok' if not failures else f'{len(failures)} failures'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:5]))
