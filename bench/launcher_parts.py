#!/usr/bin/env python3
"""The parts of a launcher exe: bytes of each input the linker kept, from
its map file (the build writes <build>/<launcher>.map), by part and by the
exe's sections, and what the file alignment adds.

    bench/launcher_parts.py build/windows/launcher.map build/windows/launcher.exe [--json]
"""
import json
import os
import re
import sys

# Which part an input file belongs to, by its archive or object name.
PARTS = [
    ("zstd decoder", re.compile(r"libzstd\.a\(")),
    ("zlib (CRC-32)", re.compile(r"libz\.a\(")),
    ("launcher code",
     re.compile(r"(libkorbix_(base|paths|payload|extract|versions|child|progress)\.a|objects\.a)\(.*\.cpp\.obj\)")),
    ("rules", re.compile(r"libkorbix_rules\.a\(")),
    ("resources", re.compile(r"\.res\)?$")),
    ("imports", re.compile(r"lib(kernel32|msvcrt|shell32|advapi32|user32)\.a\(lib\w+?(s\d+|h|t)\.o\)")),
    ("relocations", re.compile(r"^dll stuff$")),
    ("C runtime", re.compile(r"(libmingw32|libmingwex|libmsvcrt|libgcc|libgcc_eh|crt2u|crtbegin|crtend)")),
]

# An input section line: " .text$name  0xADDRESS  0xSIZE  file" (the name
# may stand alone on the line before, when it is long).
INPUT = re.compile(r"^ (\.[^\s]+)?\s+0x([0-9a-f]+)\s+0x([0-9a-f]+)\s+(\S.*)$")
OUTPUT = re.compile(r"^(\.[a-zA-Z]+)\s+0x[0-9a-f]+\s+0x[0-9a-f]+")


def part_of(name):
    for part, pattern in PARTS:
        if pattern.search(name):
            return part
    return "other"


def parse(map_path):
    sizes = {}
    section = None
    pending = None
    in_map = False
    for line in open(map_path, encoding="utf-8", errors="replace"):
        line = line.rstrip("\n")
        if line.startswith("Linker script and memory map"):
            in_map = True
            continue
        if not in_map:
            continue
        out = OUTPUT.match(line)
        if out:
            section = out.group(1)
            continue
        alone = re.match(r"^ (\.[^\s]+)$", line)
        if alone:
            pending = alone.group(1)
            continue
        m = INPUT.match(line)
        if m and (m.group(1) or pending) and section:
            size = int(m.group(3), 16)
            if size and section not in (".bss",) and not section.startswith(".debug"):
                key = (part_of(m.group(4)), section)
                sizes[key] = sizes.get(key, 0) + size
        pending = None
    return sizes


def file_alignment(exe_path):
    """The FileAlignment field of the exe's optional header."""
    data = open(exe_path, "rb").read(4096)
    optional = int.from_bytes(data[0x3C:0x40], "little") + 4 + 20
    return int.from_bytes(data[optional + 36:optional + 40], "little")


def main():
    map_path, exe_path = sys.argv[1], sys.argv[2]
    sizes = parse(map_path)
    parts = {}
    for (part, section), size in sizes.items():
        parts.setdefault(part, {})[section] = parts.get(part, {}).get(section, 0) + size
    file_bytes = os.path.getsize(exe_path)
    kept = sum(sizes.values())
    result = {
        "file_bytes": file_bytes,
        "parts": {p: {"bytes": sum(s.values()), "sections": s} for p, s in parts.items()},
        "headers_and_alignment": file_bytes - kept,
        "file_alignment": file_alignment(exe_path),
    }
    if "--json" in sys.argv:
        print(json.dumps(result, indent=1))
        return
    print(f"| part | bytes | of which |\n|---|---:|---|")
    for part, entry in sorted(result["parts"].items(), key=lambda kv: -kv[1]["bytes"]):
        detail = ", ".join(f"{s} {b:,}" for s, b in sorted(entry["sections"].items(), key=lambda kv: -kv[1]))
        print(f"| {part} | {entry['bytes']:,} | {detail} |")
    print(f"| headers, file alignment ({result['file_alignment']}) | {result['headers_and_alignment']:,} | |")
    print(f"| **the exe** | **{file_bytes:,}** | |")


if __name__ == "__main__":
    main()
