#!/usr/bin/env python3
"""Writes the simple case folding of Unicode (the C and S mappings of
CaseFolding.txt) as a sorted C++ table of {code point, folded} pairs."""
import sys

source, target = sys.argv[1], sys.argv[2]
pairs = []
with open(source, encoding="utf-8") as lines:
    for line in lines:
        fields = [f.strip() for f in line.split("#", 1)[0].split(";")]
        if len(fields) >= 3 and fields[1] in ("C", "S"):
            pairs.append((int(fields[0], 16), int(fields[2], 16)))
pairs.sort()
with open(target, "w", encoding="ascii") as out:
    out.write("// Generated from CaseFolding.txt by tools/packer/case_folding.py.\n")
    for code, folded in pairs:
        out.write(f"{{0x{code:04X}, 0x{folded:04X}}},\n")
