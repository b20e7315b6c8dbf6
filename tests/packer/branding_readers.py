#!/usr/bin/env python3
"""Branded exes as an independent reader sees them: Debian's pefile reads the
version block, the icon group and its icons, and this script parses the
stored configuration. The icon is written here: a 16x16 bitmap and a 256x256
PNG made with zlib.

usage: branding_readers.py <korbix-pack> <launcher.exe> <scratch dir>"""
import os
import re
import shutil
import struct
import subprocess
import sys
import zlib

import pefile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import independent_readers as base  # noqa: E402  (the layout checks and the resource listing)

RT_ICON, RT_RCDATA, RT_GROUP_ICON, RT_VERSION = 3, 10, 14, 16
PAYLOAD_ID, CONFIG_ID = 27, 28
failures = base.failures
expect = base.expect


def png(width, height, seed):
    rows = b"".join(b"\0" + bytes((x * 7 + y * 3 + c * 61 + seed) & 0xFF for x in range(width) for c in range(4))
                    for y in range(height))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


# The headers of an x64 console program: what `pack` checks in a main
# program (nothing here runs it).
PROGRAM_HEADERS = bytearray(0x40 + 24 + 0xF0)
PROGRAM_HEADERS[0:2] = b"MZ"
struct.pack_into("<I", PROGRAM_HEADERS, 0x3C, 0x40)
PROGRAM_HEADERS[0x40:0x44] = b"PE\0\0"
struct.pack_into("<HHIIIHH", PROGRAM_HEADERS, 0x44, 0x8664, 0, 0, 0, 0, 0xF0, 0x0022)
struct.pack_into("<H", PROGRAM_HEADERS, 0x58, 0x20B)
struct.pack_into("<H", PROGRAM_HEADERS, 0x58 + 68, 3)
PROGRAM_HEADERS = bytes(PROGRAM_HEADERS)


def bitmap(width, height, seed):
    header = struct.pack("<IiiHHIIiiII", 40, width, 2 * height, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = bytes((i * 5 + seed) & 0xFF for i in range(width * height * 4))
    return header + pixels + bytes((width + 31) // 32 * 4 * height)


def ico(images):
    """The .ico bytes of [(width, height, data)] (0 for 256) and its directory entries."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    entries = []
    for width, height, data in images:
        entry = struct.pack("<BBBBHHI", width, height, 0, 0, 1, 32, len(data))
        entries.append(entry)
        out += entry + struct.pack("<I", offset)
        offset += len(data)
    return out + b"".join(data for _, _, data in images), entries


def entries_of(pe, kind):
    """[(name, language, bytes)] of every resource of one type."""
    found = []
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if t.id != kind:
            continue
        for n in t.directory.entries:
            for lang in n.directory.entries:
                s = lang.data.struct
                found.append((n.id if n.id is not None else str(n.name), lang.id, pe.get_data(s.OffsetToData, s.Size)))
    return found


def version_strings(pe):
    strings = {}
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                strings.update({k.decode(): v.decode() for k, v in table.entries.items()})
    return strings


def fixed_versions(pe):
    fixed = pe.VS_FIXEDFILEINFO[0]
    return [".".join(str(n) for n in (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF))
            for ms, ls in ((fixed.FileVersionMS, fixed.FileVersionLS), (fixed.ProductVersionMS, fixed.ProductVersionLS))]


def stored_config(pe):
    """The fields of the stored configuration: {bit: text}, None when there is none."""
    found = entries_of(pe, RT_RCDATA)
    stored = [data for name, _, data in found if name == CONFIG_ID]
    if not stored:
        return None
    expect(len(stored) == 1, "one stored configuration")
    data = stored[0]
    expect(data[:4] == b"KCFG" and struct.unpack_from("<H", data, 4)[0] == 1, "configuration magic and format 1")
    expect(struct.unpack("<I", data[-4:])[0] == zlib.crc32(data[:-4]), "configuration CRC-32")
    mask, at, fields = struct.unpack_from("<H", data, 6)[0], 8, {}
    for bit in range(4):
        if mask & (1 << bit):
            units = struct.unpack_from("<H", data, at)[0]
            fields[bit] = data[at + 2:at + 2 + 2 * units].decode("utf-16-le")
            at += 2 + 2 * units
    expect(at == len(data) - 4, "nothing between the fields and the CRC-32")
    return fields


def check_icons(pe, path, ico_entries, images):
    groups = entries_of(pe, RT_GROUP_ICON)
    expect(len(groups) == 1, f"{path}: exactly one icon group, found {[(n, l) for n, l, _ in groups]}")
    icons = {name: data for name, _, data in entries_of(pe, RT_ICON)}
    expect(sorted(icons) == list(range(1, len(images) + 1)), f"{path}: icons 1..{len(images)}, found {sorted(icons)}")
    group = groups[0][2]
    expect(group[:6] == struct.pack("<HHH", 0, 1, len(images)), f"{path}: group header")
    for i, (entry, (_, _, data)) in enumerate(zip(ico_entries, images)):
        grp = group[6 + 14 * i:6 + 14 * (i + 1)]
        expect(grp[:12] == entry, f"{path}: group entry {i + 1} is the .ico's entry")
        icon_id = struct.unpack_from("<H", grp, 12)[0]
        expect(icons.get(icon_id) == data, f"{path}: icon {icon_id} holds the .ico's image {i + 1} byte for byte")


def pack(packer, launcher, tree, out, *options):
    result = subprocess.run([packer, "pack", tree, "App.exe", "-o", out, "--launcher", launcher, "-q", *options],
                            capture_output=True, text=True)
    expect(result.returncode == 0, f"packing {out}: {result.stderr}")


def main(packer, launcher, scratch):
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)
    tree = os.path.join(scratch, "tree")
    os.makedirs(os.path.join(tree, "data"))
    with open(os.path.join(tree, "App.exe"), "wb") as f:
        f.write(PROGRAM_HEADERS)
    with open(os.path.join(tree, "data", "greeting.txt"), "wb") as f:
        f.write(b"hello\n")
    images = [(16, 16, bitmap(16, 16, 1)), (0, 0, png(256, 256, 1))]
    icon_bytes, ico_entries = ico(images)
    rocket_ico = os.path.join(scratch, "rocket.ico")
    with open(rocket_ico, "wb") as f:
        f.write(icon_bytes)
    plain = pefile.PE(launcher)
    plain_strings = version_strings(plain)

    branded = os.path.join(scratch, "Rocket.exe")
    pack(packer, launcher, tree, branded, "--target", "{CACHE_DIR}\\Acme\\Rocket\\{VERSION}", "--company", "Acme",
         "--product", "Rocket", "--version", "2.0.1.0", "--icon", rocket_ico, "--description", "Rocket launcher",
         "--copyright", "\u00a9 2026 Acme")
    pe = pefile.PE(branded)
    base.check_layout(pe, branded)
    want = dict(plain_strings, CompanyName="Acme", ProductName="Rocket", FileDescription="Rocket launcher",
                FileVersion="2.0.1.0", ProductVersion="2.0.1.0", LegalCopyright="\u00a9 2026 Acme",
                OriginalFilename="Rocket.exe")
    expect(version_strings(pe) == want, f"branded: version strings {version_strings(pe)}")
    expect(fixed_versions(pe) == ["2.0.1.0", "2.0.1.0"], f"branded: fixed versions {fixed_versions(pe)}")
    expect(len(entries_of(pe, RT_VERSION)) == 1, "branded: one version block")
    check_icons(pe, "branded", ico_entries, images)
    expect(stored_config(pe) == {0: "{CACHE_DIR}\\Acme\\Rocket\\{VERSION}", 1: "Acme", 2: "Rocket", 3: "2.0.1.0"},
           f"branded: stored configuration {stored_config(pe)}")
    kept = {k: v for k, v in base.resources(plain).items() if k[0] not in (RT_ICON, RT_GROUP_ICON, RT_VERSION)}
    found = base.resources(pe)
    expect(all(found.get(k) == v for k, v in kept.items()), "branded: the manifest and the rest kept byte for byte")

    # Packed again without branding: one of each, all kept.
    again = os.path.join(scratch, "again.exe")
    pack(packer, branded, tree, again)
    pe_again = pefile.PE(again)
    base.check_layout(pe_again, again)
    for kind in (RT_GROUP_ICON, RT_VERSION):
        expect(len(entries_of(pe_again, kind)) == 1, f"again: one resource of type {kind}")
    expect([n for n, _, _ in entries_of(pe_again, RT_RCDATA)] == [PAYLOAD_ID, CONFIG_ID], "again: one payload, one configuration")
    for kind in (RT_ICON, RT_GROUP_ICON, RT_VERSION):
        expect(entries_of(pe_again, kind) == entries_of(pe, kind), f"again: type {kind} unchanged")
    expect(stored_config(pe_again) == stored_config(pe), "again: configuration unchanged")

    # Branded anew: a one-image icon and another company replace what was
    # there, every other value stays.
    small = [(32, 32, bitmap(32, 32, 9))]
    small_bytes, small_entries = ico(small)
    small_ico = os.path.join(scratch, "small.ico")
    with open(small_ico, "wb") as f:
        f.write(small_bytes)
    rebranded = os.path.join(scratch, "Rebranded.exe")
    pack(packer, branded, tree, rebranded, "--icon", small_ico, "--company", "Acme Two")
    pe_new = pefile.PE(rebranded)
    base.check_layout(pe_new, rebranded)
    check_icons(pe_new, "rebranded", small_entries, small)
    expect(version_strings(pe_new) == dict(want, CompanyName="Acme Two", OriginalFilename="Rebranded.exe"),
           f"rebranded: version strings {version_strings(pe_new)}")
    expect(stored_config(pe_new) == {**stored_config(pe), 1: "Acme Two"}, "rebranded: only the company changed")
    expect([n for n, _, _ in entries_of(pe_new, RT_RCDATA)] == [PAYLOAD_ID, CONFIG_ID], "rebranded: one payload")

    # Only a version on the plain launcher, whose names and target are the
    # sample's placeholders: the names and the target come from the
    # output's file name, and nothing of the sample is left in the block.
    versioned = os.path.join(scratch, "versioned.exe")
    pack(packer, launcher, tree, versioned, "--version", "3.4.5.6")
    pe_v = pefile.PE(versioned)
    expect(version_strings(pe_v) == dict(plain_strings, CompanyName="versioned", ProductName="versioned",
                                         FileDescription="versioned", FileVersion="3.4.5.6", ProductVersion="3.4.5.6",
                                         OriginalFilename="versioned.exe"), f"versioned: {version_strings(pe_v)}")
    expect(fixed_versions(pe_v) == ["3.4.5.6", "3.4.5.6"], "versioned: fixed versions")
    stored_v = stored_config(pe_v) or {}
    expect({k: v for k, v in stored_v.items() if k != 0} == {1: "versioned", 2: "versioned", 3: "3.4.5.6"} and
           re.fullmatch(r"\{CACHE_DIR\}\\korbix-onefile\\versioned-[0-9a-f]{8}", stored_v.get(0, "")) is not None,
           f"versioned: stored configuration {stored_v}")
    expect(entries_of(pe_v, RT_GROUP_ICON) == entries_of(plain, RT_GROUP_ICON), "versioned: the icon kept")

    # With no option at all: no sample name or version in the block.
    unbranded = os.path.join(scratch, "Unbranded.exe")
    pack(packer, launcher, tree, unbranded)
    pe_u = pefile.PE(unbranded)
    shown = version_strings(pe_u)
    expect(not any(value in ("Quillory", "Mirafelt", "1.6.0.0") for value in shown.values()), f"unbranded: {shown}")
    expect(fixed_versions(pe_u) == ["0.0.0.0", "0.0.0.0"], "unbranded: fixed versions")

    print("ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:4]))
