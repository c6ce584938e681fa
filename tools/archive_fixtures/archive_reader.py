#!/usr/bin/env python3
"""Reads an archive written by the library with nothing but the format: the header (found on a
512-byte boundary), the classic hash and block tables, the high-position table and the sectors of
each file. Checks the files a list names against their MD5, and "(listfile)" for its form.

    archive_reader.py ARCHIVE LIST

LIST has one "name<TAB>md5" line per file. Prints "ok <count>" and exits 0 when every file
reads back equal; otherwise prints what differs and exits 1."""
import bz2
import hashlib
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tvx_format as t  # noqa: E402

MAGIC = 0x1A585654
FLAG_EXISTS = 0x80000000
FLAG_SINGLE_UNIT = 0x01000000
FLAG_COMPRESSED = 0x0000FF00
FLAG_ENCRYPTED = 0x000F0000


def find_header(data):
    for at in range(0, len(data) - 32 + 1, 512):
        if struct.unpack_from("<I", data, at)[0] == MAGIC:
            return at
    raise SystemExit("no archive header")


def decode(stored, logical):
    if len(stored) == logical:
        return stored
    kind, body = stored[0], stored[1:]
    if kind == 0x02:
        return zlib.decompress(body)
    if kind == 0x10:
        return bz2.decompress(body)
    raise ValueError("compression type %#x" % kind)


class Archive:
    def __init__(self, data):
        self.data = data
        self.base = find_header(data)
        b = self.base
        (_, size, _, version, shift, hash_lo, block_lo, hash_count, block_count) = struct.unpack_from(
            "<IIIHHIIII", data, b)
        self.version, self.sector_size = version, 512 << shift
        high_pos, hash_hi, block_hi = 0, 0, 0
        if version >= 1:
            high_pos, hash_hi, block_hi = struct.unpack_from("<QHH", data, b + 0x20)
        hash_pos = hash_lo | hash_hi << 32
        block_pos = block_lo | block_hi << 32
        hashes = t.decrypt(data[b + hash_pos:b + hash_pos + 16 * hash_count], t.C.hash_table_key)
        blocks = t.decrypt(data[b + block_pos:b + block_pos + 16 * block_count], t.C.block_table_key)
        if block_pos != hash_pos + 16 * hash_count:
            raise SystemExit("the block table does not follow the hash table")
        self.hashes = [struct.unpack_from("<IIHBBI", hashes, 16 * i) for i in range(hash_count)]
        self.blocks = [list(struct.unpack_from("<IIII", blocks, 16 * i)) for i in range(block_count)]
        if high_pos:
            for i in range(block_count):
                self.blocks[i][0] |= struct.unpack_from("<H", data, b + high_pos + 2 * i)[0] << 32

    def lookup(self, name):
        n = len(self.hashes)
        a, bb = t.hash_string(name, 1), t.hash_string(name, 2)
        i = t.hash_string(name, 0) & (n - 1)
        for _ in range(n):
            ha, hb, _, _, _, block = self.hashes[i]
            if block == 0xFFFFFFFF:
                return None
            if ha == a and hb == bb and block < len(self.blocks):
                return self.blocks[block]
            i = (i + 1) & (n - 1)
        return None

    def read(self, name):
        entry = self.lookup(name)
        if entry is None or not entry[3] & FLAG_EXISTS:
            raise KeyError(name)
        position, stored, size, flags = entry
        raw = self.data[self.base + position:self.base + position + stored]
        if len(raw) != stored:
            raise ValueError("%s: stored bytes past the end" % name)
        if flags & FLAG_ENCRYPTED:
            raise ValueError("%s: encrypted" % name)
        if not flags & FLAG_COMPRESSED:
            return raw[:size]
        if flags & FLAG_SINGLE_UNIT:
            return decode(raw, size) if size else b""
        count = (size - 1) // self.sector_size + 1
        offsets = struct.unpack_from("<%dI" % (count + 1), raw, 0)
        out = bytearray()
        for i in range(count):
            logical = min(self.sector_size, size - i * self.sector_size)
            sector = raw[offsets[i]:offsets[i + 1]]
            if offsets[0] - 4 * count - 4 >= 4:
                sums_at, sums_end = offsets[count], struct.unpack_from("<I", raw, 4 * (count + 1))[0]
                if sums_end > sums_at:
                    sums = decode(raw[sums_at:sums_end], 4 * count)
                    want = struct.unpack_from("<I", sums, 4 * i)[0]
                    if want and t.adler0(sector) != want:
                        raise ValueError("%s: sector %d checksum" % (name, i))
            out += decode(sector, logical)
        return bytes(out)


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    with open(sys.argv[1], "rb") as f:
        archive = Archive(f.read())
    failures = []
    count = 0
    with open(sys.argv[2], encoding="utf-8") as f:
        for line in f:
            name, digest = line.rstrip("\n").split("\t")
            try:
                got = hashlib.md5(archive.read(name)).hexdigest()
            except (KeyError, ValueError, zlib.error) as e:
                failures.append("%s: %s" % (name, e))
                continue
            if got != digest:
                failures.append("%s: bytes differ" % name)
            count += 1
    listfile = archive.read("(listfile)").decode("latin-1")
    lines = listfile.split("\r\n")
    if lines[-1] != "" or any("\n" in x or "\r" in x for x in lines[:-1]):
        failures.append("(listfile): not CRLF lines")
    names = lines[:-1]
    if names != sorted(names, key=lambda s: s.lower()):
        failures.append("(listfile): not sorted without regard to case")
    for failure in failures:
        print(failure)
    if failures:
        return 1
    print("ok %d" % count)
    return 0


if __name__ == "__main__":
    sys.exit(main())
