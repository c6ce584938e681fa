#!/usr/bin/env python3
"""Writes the C++ header of the archive table cipher's constants from the one constants file
(legacy/archive/table_cipher_constants.json), so the library and the fixture generator cannot
disagree on a value.

    cipher_header.py CONSTANTS_JSON OUTPUT_HEADER
"""
import json
import os
import sys


def number(value):
    return int(value, 0) if isinstance(value, str) else int(value)


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: cipher_header.py CONSTANTS_JSON OUTPUT_HEADER")
    with open(sys.argv[1], encoding="utf-8") as f:
        c = json.load(f)
    tables = [[number(w) for w in t] for t in c["tables"]]
    cmap = [number(b) for b in c["character_map"]]
    if len(tables) != 5 or any(len(t) != 256 for t in tables) or len(cmap) != 256:
        sys.exit("constants file: five tables of 256 words and a 256-byte map are needed")
    left, right = number(c["key_shift_left"]), number(c["key_shift_right"])
    if left + right != 32 or not 0 < left < 32:
        sys.exit("constants file: the key shifts must add up to 32")
    out = []
    out.append("// Generated from legacy/archive/table_cipher_constants.json by")
    out.append("// tools/archive_fixtures/cipher_header.py; do not edit.")
    out.append("#pragma once")
    out.append("")
    out.append("#include <cstdint>")
    out.append("")
    out.append("namespace System_ZFile::CipherConstants {")
    out.append("")
    out.append("constexpr uint32_t kSeed = 0x%08Xu;" % number(c["seed"]))
    out.append("constexpr uint32_t kHashSeed = 0x%08Xu;" % number(c["hash_seed"]))
    out.append("constexpr uint32_t kMultiplier = %du;" % number(c["multiplier"]))
    out.append("constexpr uint32_t kAddend = %du;" % number(c["addend"]))
    out.append("constexpr uint32_t kKeyAddend = 0x%08Xu;" % number(c["key_addend"]))
    out.append("constexpr uint32_t kKeyShiftLeft = %du;" % left)
    out.append("constexpr uint32_t kKeyShiftRight = %du;" % right)
    out.append("constexpr uint32_t kHashTableKey = 0x%08Xu;" % number(c["hash_table_key"]))
    out.append("constexpr uint32_t kBlockTableKey = 0x%08Xu;" % number(c["block_table_key"]))
    out.append("")
    out.append("inline constexpr uint8_t kCharacterMap[256] = {")
    for r in range(0, 256, 16):
        out.append("    " + ", ".join("%d" % b for b in cmap[r:r + 16]) + ",")
    out.append("};")
    out.append("")
    out.append("// T0-T3 for the name hash types 0-3, T4 for the block cipher.")
    out.append("inline constexpr uint32_t kTable[0x500] = {")
    for t in tables:
        for r in range(0, 256, 8):
            out.append("    " + ", ".join("0x%08Xu" % w for w in t[r:r + 8]) + ",")
    out.append("};")
    out.append("")
    out.append("}  // namespace System_ZFile::CipherConstants")
    text = "\n".join(out) + "\n"
    os.makedirs(os.path.dirname(os.path.abspath(sys.argv[2])), exist_ok=True)
    # Rewrite only on change, so an unchanged file triggers no rebuild.
    try:
        with open(sys.argv[2], encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    with open(sys.argv[2], "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main()
