#!/usr/bin/env python3
"""Packed exes as independent readers see them: Debian's pefile parses the
PE, finds the payload resource and recomputes the header checksum; the zstd
command-line tool decodes the frame; this script parses the record list.

usage: independent_readers.py <korbix-pack> <launcher.exe> <exe without resources> <scratch dir>
       <mark_launcher>"""
import os
import shutil
import struct
import subprocess
import sys
import zlib

import pefile

RT_RCDATA, PAYLOAD_ID, NEUTRAL = 10, 27, 0
CONFIG_ID, RT_VERSION = 28, 16
failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)
        print(f"FAIL: {what}")


def resources(pe):
    """{(type, name, language): bytes} of every resource."""
    found = {}
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return found
    for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        for n in t.directory.entries:
            for lang in n.directory.entries:
                s = lang.data.struct
                key = (t.id if t.id is not None else str(t.name), n.id if n.id is not None else str(n.name), lang.id)
                found[key] = pe.get_data(s.OffsetToData, s.Size)
    return found


def check_layout(pe, path):
    o = pe.OPTIONAL_HEADER
    expect(pe.generate_checksum() == o.CheckSum, f"{path}: stored checksum {o.CheckSum:#x} is the computed one")
    end = 0
    previous = None
    for s in pe.sections:
        expect(s.VirtualAddress % o.SectionAlignment == 0, f"{path}: {s.Name} aligned in memory")
        expect(s.PointerToRawData % o.FileAlignment == 0 and s.SizeOfRawData % o.FileAlignment == 0,
               f"{path}: {s.Name} aligned in the file")
        if previous is not None:
            expect(s.VirtualAddress >= previous, f"{path}: {s.Name} does not overlap the section before it")
        previous = s.VirtualAddress + max(s.Misc_VirtualSize, s.SizeOfRawData)
        end = max(end, s.PointerToRawData + s.SizeOfRawData)
    last = pe.sections[-1]
    size = (last.VirtualAddress + max(last.Misc_VirtualSize, last.SizeOfRawData) + o.SectionAlignment - 1) \
        // o.SectionAlignment * o.SectionAlignment
    expect(o.SizeOfImage == size, f"{path}: SizeOfImage {o.SizeOfImage:#x}, sections end at {size:#x}")
    expect(end == len(pe.__data__), f"{path}: the file ends with its last section")
    rsrc = o.DATA_DIRECTORY[2]
    reloc = o.DATA_DIRECTORY[5]
    # The loader maps the resources, payload and all, only from a page
    # boundary of the file (else Wine reads them whole at every start).
    resource_sections = [s for s in pe.sections if s.VirtualAddress == rsrc.VirtualAddress]
    expect(len(resource_sections) == 1 and resource_sections[0].PointerToRawData % 4096 == 0,
           f"{path}: the resource section starts at a page boundary of the file")
    for directory, name in ((rsrc, "resources"), (reloc, "relocations")):
        if directory.VirtualAddress:
            expect(any(s.VirtualAddress <= directory.VirtualAddress and
                       directory.VirtualAddress + directory.Size <= s.VirtualAddress + s.Misc_VirtualSize
                       for s in pe.sections), f"{path}: the {name} directory lies in one section")
    warnings = [w for w in pe.get_warnings() if "checksum" in w.lower() or "resource" in w.lower()]
    expect(not warnings, f"{path}: pefile warnings {warnings}")


def records_by_zstd(container, scratch):
    """The records decoded by the zstd tool: [(name, size, crc, content)]."""
    expect(container[:3] == b"KAY", "container begins with KAY")
    expect(container[-12:-8] == b"\0\0\0\0", "four zero bytes before the trailer")
    expect(struct.unpack("<Q", container[-8:])[0] == len(container) - 8, "trailer holds the length before it")
    frame = os.path.join(scratch, "frame.zst")
    with open(frame, "wb") as f:
        f.write(container[3:-12])
    info = subprocess.run(["zstd", "-lv", frame], capture_output=True, text=True).stdout
    decoded = subprocess.run(["zstd", "-d", "-c", frame], capture_output=True, check=True).stdout
    sizes = {line.split(":")[0].strip(): line for line in info.splitlines() if "(" in line and " B)" in line}
    expect(f"({len(decoded)} B)" in sizes.get("Decompressed Size", ""), f"the frame records its content size: {info}")
    # No larger than the content needs (the smallest power of two from 2^10
    # that covers it), never above 2^27, and covering the content up to that.
    limit = 1 << 10
    while limit < len(decoded) and limit < 1 << 27:
        limit <<= 1
    window = int(sizes.get("Window Size", "(0 B)").split("(")[1].split()[0])
    expect(min(len(decoded), 1 << 27) <= window <= limit, f"window of {window} bytes for {len(decoded)}: {info}")
    records, at = [], 0
    while True:
        end = at
        while decoded[end:end + 2] != b"\0\0":
            end += 2
        name = decoded[at:end].decode("utf-16-le")
        at = end + 2
        if not name:
            break
        size, crc = struct.unpack_from("<QI", decoded, at)
        at += 12
        records.append((name, size, crc, decoded[at:at + size]))
        at += size
    expect(at == len(decoded), "nothing follows the end record")
    return records


def make_tree(root, files):
    shutil.rmtree(root, ignore_errors=True)
    for name, content in files.items():
        path = os.path.join(root, *name.split("\\"))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)


def pack(packer, launcher, tree, main, out, *options):
    result = subprocess.run([packer, "pack", tree, main, "-o", out, "--launcher", launcher, *options],
                            capture_output=True, text=True)
    expect(result.returncode == 0, f"packing {tree} into {launcher}: {result.stderr}")


def subsystem_of(program):
    """The Subsystem field of a PE file's optional header, read by pefile."""
    return pefile.PE(data=program, fast_load=True).OPTIONAL_HEADER.Subsystem


def with_subsystem(program, subsystem):
    """A copy of the program with another Subsystem field, as pefile writes it."""
    pe = pefile.PE(data=program, fast_load=True)
    pe.OPTIONAL_HEADER.Subsystem = subsystem
    return pe.write()


def check_packed(path, launcher, files, main, scratch, subsystem=None):
    pe = pefile.PE(path)
    check_layout(pe, path)
    # The exe is the kind of program its main program is, unless told.
    wanted = subsystem if subsystem is not None else subsystem_of(files[main])
    expect(pe.OPTIONAL_HEADER.Subsystem == wanted,
           f"{path}: subsystem {pe.OPTIONAL_HEADER.Subsystem}, wanted {wanted}")
    found = resources(pe)
    payload = found.get((RT_RCDATA, PAYLOAD_ID, NEUTRAL))
    expect(payload is not None, f"{path}: RT_RCDATA / 27 / neutral present")
    if payload is None:
        return
    expect([k for k in found if k[:2] == (RT_RCDATA, PAYLOAD_ID)] == [(RT_RCDATA, PAYLOAD_ID, NEUTRAL)],
           f"{path}: one payload language")
    entry = next(lang for t in pe.DIRECTORY_ENTRY_RESOURCE.entries if t.id == RT_RCDATA
                 for n in t.directory.entries if n.id == PAYLOAD_ID for lang in n.directory.entries)
    expect(entry.data.struct.Size == len(payload) == struct.unpack("<Q", payload[-8:])[0] + 8,
           f"{path}: the resource size is the container's")
    original = resources(pefile.PE(launcher))
    # A launcher of placeholder defaults that stores no configuration gets
    # names and a target from the output's name: its version block and a
    # configuration change, all else stays.
    config = (RT_RCDATA, CONFIG_ID, NEUTRAL)
    derived = any(key[0] == "KORBIX_DEFAULTS" for key in original) and config not in original
    changed = {RT_VERSION} if derived else set()
    for key, data in original.items():
        if key[:2] != (RT_RCDATA, PAYLOAD_ID) and key[0] not in changed:
            expect(found.get(key) == data, f"{path}: resource {key} kept byte for byte")
    new = {(RT_RCDATA, PAYLOAD_ID, NEUTRAL)} | ({config} if derived else set())
    expect(set(found) - set(original) <= new, f"{path}: no other new resource")
    if derived:
        target = found.get(config, b"")[10:10 + 2 * len("{CACHE_DIR}\\korbix-onefile\\")].decode("utf-16-le", "replace")
        expect(target == "{CACHE_DIR}\\korbix-onefile\\", f"{path}: a target of its own, found {target!r}")
    records = records_by_zstd(payload, scratch)
    names = [r[0] for r in records]
    expect(names == [main] + sorted([n for n in files if n != main], key=lambda n: n.encode("utf-16-be")),
           f"{path}: record order {names}")
    for name, size, crc, content in records:
        expect(content == files[name] and size == len(content), f"{path}: content of {name}")
        expect(crc == (zlib.crc32(content) or 1), f"{path}: CRC-32 of {name}")


def main(packer, launcher, bare_exe, scratch, mark_launcher):
    os.makedirs(scratch, exist_ok=True)
    first = {"App.exe": open(bare_exe, "rb").read(), "data\\greeting.txt": b"Hello\n",
             "data\\empty.bin": b"", "data\\r\u00e9sum\u00e9.txt": "\u20ac".encode() * 1000,
             "lib\\big.bin": bytes(range(256)) * 8000}
    second = {"Other.exe": open(bare_exe, "rb").read() + b"other", "x\\y.txt": b"second tree\n"}
    tree1, tree2 = os.path.join(scratch, "tree1"), os.path.join(scratch, "tree2")
    make_tree(tree1, first)
    make_tree(tree2, second)

    once, twice = os.path.join(scratch, "once.exe"), os.path.join(scratch, "twice.exe")
    pack(packer, launcher, tree1, "App.exe", once)
    check_packed(once, launcher, first, "App.exe", scratch)
    # An exe that has a payload already: it is replaced, all else stays.
    pack(packer, once, tree2, "Other.exe", twice)
    check_packed(twice, launcher, second, "Other.exe", scratch)
    # A program with no resources at all gets a resource section. The
    # packer refuses COFF symbols (they lie behind the sections), so the
    # copy is stripped first, and packs only into a launcher, so the
    # KORBIX_LAUNCHER resource that marks one gives it its first section;
    # the pack then rebuilds that section where it is.
    stripped, marked = os.path.join(scratch, "stripped.exe"), os.path.join(scratch, "marked.exe")
    bare = os.path.join(scratch, "bare.exe")
    subprocess.run(["x86_64-w64-mingw32-strip", "-o", stripped, bare_exe], check=True)
    subprocess.run([mark_launcher, stripped, marked], check=True)
    expect(len(pefile.PE(marked).sections) == len(pefile.PE(stripped).sections) + 1, "marked: one section more")
    pack(packer, marked, tree2, "Other.exe", bare)
    check_packed(bare, marked, second, "Other.exe", scratch)
    expect(len(pefile.PE(bare).sections) == len(pefile.PE(marked).sections), "bare: no section more")

    # The subsystem follows the main program, console (3) or GUI (2), or
    # what --subsystem says; the header checksum covers the field.
    expect(subsystem_of(first["App.exe"]) == 3, "the sample application is a console program")
    gui = dict(first, **{"App.exe": with_subsystem(first["App.exe"], 2)})
    tree3 = os.path.join(scratch, "tree3")
    make_tree(tree3, gui)
    for name, tree, files, options, subsystem in (
            ("gui-auto.exe", tree3, gui, (), None),
            ("gui-as-console.exe", tree3, gui, ("--subsystem", "console"), 3),
            ("console-as-gui.exe", tree1, first, ("--subsystem", "gui"), 2),
            ("console-auto.exe", tree1, first, ("--subsystem", "auto"), None)):
        out = os.path.join(scratch, name)
        pack(packer, launcher, tree, "App.exe", out, *options)
        check_packed(out, launcher, files, "App.exe", scratch, subsystem)

    print("ok" if not failures else f"{len(failures)} failures")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(*sys.argv[1:6]))
