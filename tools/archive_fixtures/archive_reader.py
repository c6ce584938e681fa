#!/usr/bin/env python3
"""Reads an archive written by the library with nothing but the format: the header (found on a
512-byte boundary), the classic hash and block tables, the high-position table and the sectors of
each file. Checks the files a list names against their MD5, and "(listfile)" for its form.

    archive_reader.py ARCHIVE LIST

LIST has one "name<TAB>md5" line per file. A patch file's line is "name<TAB>target md5<TAB>
patch md5": its stored data must be the 28-byte patch file header {28, 0, 0, 0x80000000, patch
size, MD5 of the patch} and the patch behind it, stored like any file; its block entry's size the
target size of the patch's "PTCH" chunk; its "MD5_" chunk, and the MD5 "(attributes)" gives the
block, the target md5; and "(attributes)" must mark the block as a delta. Prints "ok <count>"
and exits 0 when every file reads back equal; otherwise prints what differs and exits 1."""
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
FLAG_PATCH = 0x00100000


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
        index = self.lookup_index(name)
        return None if index is None else self.blocks[index]

    def lookup_index(self, name):
        n = len(self.hashes)
        a, bb = t.hash_string(name, 1), t.hash_string(name, 2)
        i = t.hash_string(name, 0) & (n - 1)
        for _ in range(n):
            ha, hb, _, _, _, block = self.hashes[i]
            if block == 0xFFFFFFFF:
                return None
            if ha == a and hb == bb and block < len(self.blocks):
                return block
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
        return self.decode_stored(name, raw, size, flags)

    def decode_stored(self, name, raw, size, flags):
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

    def attributes(self):
        """(flags, md5 of each block, delta bit of each block) from "(attributes)"."""
        data = self.read("(attributes)")
        n = len(self.blocks)
        _, flags = struct.unpack_from("<II", data, 0)
        at = 8 + (4 * n if flags & 1 else 0) + (8 * n if flags & 2 else 0)
        md5s = [data[at + 16 * i:at + 16 * i + 16] for i in range(n)] if flags & 4 else [b""] * n
        at += 16 * n if flags & 4 else 0
        deltas = [bool(flags & 8 and i + 1 < n and data[at + i // 8] >> (i % 8) & 1) for i in range(n)]
        return flags, md5s, deltas

    def read_patch(self, name):
        """The patch data of a patch file, checked against its header and its block entry."""
        index = self.lookup_index(name)
        if index is None or not self.blocks[index][3] & FLAG_EXISTS:
            raise KeyError(name)
        position, stored, size, flags = self.blocks[index]
        if not flags & FLAG_PATCH:
            raise ValueError("%s: no patch file flag" % name)
        raw = self.data[self.base + position:self.base + position + stored]
        if len(raw) != stored or stored < 28:
            raise ValueError("%s: stored bytes past the end" % name)
        header_size, byte2, _, header_flags, delta_size = struct.unpack_from("<HBBII", raw, 0)
        if (header_size, byte2, header_flags) != (28, 0, 0x80000000):
            raise ValueError("%s: patch file header %r" % (name, raw[:12]))
        patch = self.decode_stored(name, raw[28:], delta_size, flags)
        if hashlib.md5(patch).digest() != raw[12:28]:
            raise ValueError("%s: the header's MD5 is not that of the patch" % name)
        if patch[:4] != b"PTCH" or patch[16:20] != b"MD5_":
            raise ValueError("%s: no PTCH and MD5_ chunks" % name)
        if struct.unpack_from("<I", patch, 12)[0] != size:
            raise ValueError("%s: the entry's size is not the patch's target size" % name)
        _, md5s, deltas = self.attributes()
        if md5s[index] != patch[40:56]:
            raise ValueError("%s: (attributes) MD5 is not the patch's target MD5" % name)
        if not deltas[index]:
            raise ValueError("%s: not marked as a delta in (attributes)" % name)
        return patch, patch[40:56].hex()


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    with open(sys.argv[1], "rb") as f:
        archive = Archive(f.read())
    failures = []
    count = 0
    with open(sys.argv[2], encoding="utf-8") as f:
        for line in f:
            fields = line.rstrip("\n").split("\t")
            name, digest = fields[0], fields[1]
            try:
                if len(fields) == 3:
                    patch, target = archive.read_patch(name)
                    if target != digest:
                        failures.append("%s: another target" % name)
                    got = hashlib.md5(patch).hexdigest()
                    digest = fields[2]
                else:
                    got = hashlib.md5(archive.read(name)).hexdigest()
            except (KeyError, ValueError, IndexError, struct.error, zlib.error) as e:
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
