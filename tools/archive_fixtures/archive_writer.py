"""Writes whole archives for the fixtures: stored files, the special files, the classic tables
(scrambled, optionally compressed), the high-position table, HET and BET tables, and headers of
every version, with hooks to damage any part on purpose."""
import hashlib
import struct

import tvx_format as t

MAGIC = 0x1A585654
USER_DATA_MAGIC = 0x1B585654
HET_SIGNATURE = 0x1A544548
BET_SIGNATURE = 0x1A544542
HEADER_SIZES = {0: 32, 1: 44, 2: 68, 3: 208}


class File:
    def __init__(self, name, data, flags=t.FLAG_EXISTS, methods=(0x02,), checksums=False, locale=0, platform=0,
                 patch_of=None, dcl_dict=6, raw_sectors=False, damage_offsets=None, dcl_literals=0,
                 damage_md5_table=None):
        self.name, self.data, self.flags, self.methods, self.checksums, self.locale, self.platform = (
            name, data, flags, methods, checksums, locale, platform)
        # Sector options: the DCL dictionary bits and literal coding (1: coded literals), sectors
        # stored as they are, and a function that changes the sector offset table (a list) before
        # it is stored.
        self.store_options = {"dcl_dict": dcl_dict, "raw_sectors": raw_sectors, "damage_offsets": damage_offsets,
                              "dcl_literals": dcl_literals}
        # A patch file: data is the patch, patch_of the patched result its block entry describes.
        self.patch_of = patch_of
        # With MD5 pieces: a function that changes the file's MD5 table (bytes) before it is stored.
        self.damage_md5_table = damage_md5_table


PATCH_FILE_HEADER_SIZE = 28
FLAG_PATCH_FILE = 0x100000


def patch_file_header(patch):
    return struct.pack("<HBBII", PATCH_FILE_HEADER_SIZE, 0, 0, 0x80000000, len(patch)) + hashlib.md5(patch).digest()


def header_bytes(h, version, header_size=None):
    size = header_size if header_size is not None else HEADER_SIZES.get(version, 208)
    b = bytearray(max(size, 208))
    struct.pack_into("<IIIHHIIII", b, 0, MAGIC, size, h["archive_size"] & 0xFFFFFFFF, version,
                     h["sector_shift"], h["hash_pos"] & 0xFFFFFFFF, h["block_pos"] & 0xFFFFFFFF,
                     h["hash_count"], h["block_count"])
    if version >= 1:
        struct.pack_into("<QHH", b, 0x20, h.get("high_pos", 0), (h["hash_pos"] >> 32) & 0xFFFF,
                         (h["block_pos"] >> 32) & 0xFFFF)
    if version >= 2:
        struct.pack_into("<QQQ", b, 0x2C, h["archive_size"], h.get("bet_pos", 0), h.get("het_pos", 0))
    if version >= 3:
        struct.pack_into("<QQQQQI", b, 0x44, h["hash_size"], h["block_size"], h.get("high_size", 0),
                         h.get("het_size", 0), h.get("bet_size", 0), h.get("md5_piece", 0))
        for off, key in ((0x70, "block_md5"), (0x80, "hash_md5"), (0x90, "high_md5"), (0xA0, "bet_md5"),
                         (0xB0, "het_md5")):
            b[off:off + 16] = h.get(key, b"\0" * 16)
        b[0xC0:0xD0] = hashlib.md5(bytes(b[:0xC0])).digest()
    return bytes(b[:size])


def build(files, version=1, sector_shift=3, hash_count=16, compress_tables=False, high_table=False,
          compress_only=None,
          packed_tables=False, md5_piece=0, listfile=True, attributes=None, damage=None, header_size=None,
          hash_extra=(), block_extra=(), bet_open_flags=0, delta_words=False):
    """Returns (archive bytes, description). `attributes` is a flags word for "(attributes)" (CRC,
    time, MD5, delta), None for none. `damage` maps a part name to a function applied to its bytes
    or to the header fields."""
    damage = damage or {}
    files = list(files)
    names = [f.name for f in files]
    if listfile:
        files.append(File("(listfile)", t.list_file(names + ["(listfile)"] + (["(attributes)"] if attributes is not None else []))))
    if attributes is not None:
        files.append(File("(attributes)", b""))  # filled in below, once the others are placed
    n = len(files) + len(block_extra)
    sector_size = 512 << sector_shift
    head_size = header_size if header_size is not None else HEADER_SIZES.get(version, 208)
    at = max(head_size, 32)
    at = (at + 15) & ~15
    blob = bytearray()
    entries = []
    for f in files:
        if f.name == "(attributes)":
            continue
        if f.patch_of is not None:
            # The 28-byte patch file header, then the patch stored like any file's data.
            stored = patch_file_header(f.data) + t.store_file(f.name, f.data, at + PATCH_FILE_HEADER_SIZE,
                                                              sector_size, f.flags, f.methods, f.checksums)
            entries.append((at, len(stored), len(f.patch_of), f.flags))
        else:
            stored = t.store_file(f.name, f.data, at, sector_size, f.flags, f.methods, f.checksums,
                                  **f.store_options)
            entries.append((at, len(stored), len(f.data), f.flags))
        if md5_piece:
            # The stored bytes are followed by one MD5 per piece of them (of the file size when
            # nothing is stored), outside the stored size.
            table = t.md5_pieces(stored, md5_piece)
            if f.damage_md5_table:
                table = f.damage_md5_table(table)
            stored += table
        blob += stored
        at += len(stored)
    if attributes is not None:
        crcs = [t.zlib.crc32(f.data) & 0xFFFFFFFF for f in files[:-1]]
        times = [0x01D0000000000000 + 1000 * i for i in range(len(files) - 1)]
        md5s = [hashlib.md5(f.data if f.patch_of is None else f.patch_of).digest() for f in files[:-1]]
        if any(f.patch_of is not None for f in files):
            deltas = [int(f.patch_of is not None) for f in files[:-1]]
        else:
            deltas = [i % 2 for i in range(len(files) - 1)]
        data = t.attributes_file(attributes, crcs, times, md5s, deltas, n, delta_words)
        data = damage.get("attributes", lambda b: b)(data)
        stored = t.store_file("(attributes)", data, at, sector_size, t.FLAG_EXISTS)
        entries.append((at, len(stored), len(data), t.FLAG_EXISTS))
        if md5_piece:
            stored += t.md5_pieces(stored, md5_piece)
        blob += stored
        at += len(stored)
    entries += list(block_extra)
    description = {"files": [], "block_count": n, "hash_count": hash_count, "version": version}
    for i, f in enumerate(files):
        description["files"].append({"name": f.name, "block": i, "size": len(f.data),
                                     "md5": hashlib.md5(f.data).hexdigest(), "flags": f.flags,
                                     "position": entries[i][0]})
    h = {"sector_shift": sector_shift, "hash_count": hash_count, "block_count": n, "md5_piece": md5_piece}
    if packed_tables:
        # Placed before the classic tables, which must end the archive (the block table's stored
        # size runs to the high-position table or to the archive's end).
        het_payload, tails = t.het_table([(f.name, i) for i, f in enumerate(files)], n)
        bet_payload = t.bet_table([(e[0], e[2], e[1], e[3]) for e in entries], tails, open_flags=bet_open_flags)
        het_payload = damage.get("het_payload", lambda b: b)(het_payload)
        bet_payload = damage.get("bet_payload", lambda b: b)(bet_payload)
        het = t.extended_table(HET_SIGNATURE, het_payload, t.C.hash_table_key, compress_tables)
        bet = t.extended_table(BET_SIGNATURE, bet_payload, t.C.block_table_key, compress_tables)
        for kind, table in (("het", het), ("bet", bet)):
            # Each table, then (with MD5 pieces) one MD5 per piece of its stored bytes.
            h[kind + "_pos"], h[kind + "_size"] = at, len(table)
            blob += table
            at += len(table)
            if md5_piece:
                h[kind + "_md5"] = hashlib.md5(table).digest()
                pieces = t.md5_pieces(table, md5_piece)
                blob += pieces
                at += len(pieces)
    # Classic tables.
    hash_plain = t.build_hash_table([(f.name, i) for i, f in enumerate(files)], hash_count,
                                    {f.name: f.locale for f in files if f.locale}, hash_extra,
                                    {f.name: f.platform for f in files if f.platform})
    block_plain = b"".join(t.block_entry_bytes(*e[:1], e[1], e[2], e[3]) for e in entries)
    # compress_only ("hash" or "block") compresses that classic table alone.
    hash_stored = t.table_for_storage(hash_plain, t.C.hash_table_key, compress_tables or compress_only == "hash")
    block_stored = t.table_for_storage(block_plain, t.C.block_table_key, compress_tables or compress_only == "block")
    hash_stored = damage.get("hash_table", lambda b: b)(hash_stored)
    block_stored = damage.get("block_table", lambda b: b)(block_stored)
    h["hash_pos"] = at
    blob += hash_stored
    at += len(hash_stored)
    h["block_pos"] = at
    blob += block_stored
    at += len(block_stored)
    h["hash_size"], h["block_size"] = len(hash_stored), len(block_stored)
    if md5_piece:
        h["hash_md5"] = hashlib.md5(hash_stored).digest()
        h["block_md5"] = hashlib.md5(block_stored).digest()
    if high_table:
        high = b"".join(struct.pack("<H", (e[0] >> 32) & 0xFFFF) for e in entries)
        h["high_pos"], h["high_size"] = at, len(high)
        if md5_piece:
            h["high_md5"] = hashlib.md5(high).digest()
        blob += high
        at += len(high)
    h["archive_size"] = at
    h = damage.get("header_fields", lambda x: x)(h)
    header = header_bytes(h, version, header_size)
    header = damage.get("header", lambda b: b)(header)
    image = bytearray(header) + bytearray(max(0, ((max(head_size, 32) + 15) & ~15) - len(header)))
    image += blob
    description.update({k: v for k, v in h.items() if not isinstance(v, bytes)})
    return bytes(image), description


def user_data_record(size, header_offset):
    return struct.pack("<III", USER_DATA_MAGIC, size, header_offset)


def pad512(data, filler=b"\0"):
    rest = (-len(data)) % 512
    return data + (filler * rest)[:rest]
