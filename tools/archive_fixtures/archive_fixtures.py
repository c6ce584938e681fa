#!/usr/bin/env python3
"""Writes the legacy-archive fixtures: compressed sectors of every type, DCL streams, patches and
whole archives in every placement, header version, table layout and damaged form the reader must
meet; archives with the special files in their variants, stored files at the sector-size edges,
nested setup archives, write-cache backups and a chain of patch archives; partly downloaded files in both stored forms; and a
streamed file cut into block-checked part files. manifest.json describes each. Independent of the library's write path; every run
writes the same bytes.

    archive_fixtures.py OUTPUT_DIR [--large]

--large also writes large/above4g.tvx, a sparse archive whose file data lies above 4 GiB."""
import hashlib
import json
import os
import random
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import archive_writer as aw  # noqa: E402
import tvx_format as t  # noqa: E402


class Output:
    def __init__(self, root):
        self.root = root
        self.manifest = {"sectors": [], "dcl": [], "patches": [], "archives": [], "hashes": [], "ciphers": [],
                         "specials": [], "stored": [], "nested": [], "backups": [],
                         "partials": [], "streaming": [], "chains": [], "reads": [], "markers": [], "setup": [], "enumeration": [], "verified": [], "repair": []}

    def write(self, rel, data):
        path = os.path.join(self.root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        return rel

    def finish(self):
        # The same records as lines for the C++ tests: kind, then key=value fields separated by
        # tabs; lists are comma-joined, nested records JSON.
        lines = []
        for kind in sorted(self.manifest):
            for entry in self.manifest[kind]:
                fields = [kind]
                for key in sorted(entry):
                    value = entry[key]
                    if isinstance(value, bool):
                        value = "1" if value else "0"
                    elif isinstance(value, (list, tuple)):
                        value = ",".join(str(v) for v in value)
                    elif isinstance(value, dict):
                        value = json.dumps(value, sort_keys=True)
                    fields.append("%s=%s" % (key, value))
                lines.append("\t".join(fields))
        self.write("manifest.txt", ("\n".join(lines) + "\n").encode())
        self.write("manifest.json", (json.dumps(self.manifest, indent=1, sort_keys=True) + "\n").encode())


def sources():
    rng = random.Random(4517)
    text = (b"The quick brown fox jumps over the lazy dog. " * 400)[:16384]
    sparse = bytearray(16384)
    for i in range(0, 16384, 1000):
        sparse[i:i + 40] = bytes(rng.randrange(1, 256) for _ in range(40))
    mixed = bytes(rng.randrange(0, 4) for _ in range(6000)) + bytes(3000) + text[:5000]
    return {"text16k": text, "sparse16k": bytes(sparse), "mixed": mixed, "small": text[:200],
            "zeros4096": bytes(4096)}


def write_sectors(out):
    srcs = sources()
    for name, data in srcs.items():
        out.write("sources/%s.bin" % name, data)
    cases = []
    for wbits in range(8, 16):
        cases.append(("zlib_w%d_text16k" % wbits, "text16k", 0x02, wbits))
        cases.append(("zlib_w%d_small" % wbits, "small", 0x02, wbits))
    for ctype, label in ((0x10, "bzip2"), (0x12, "lzma"), (0x20, "sparse"), (0x22, "sparse_zlib"),
                         (0x30, "sparse_bzip2"), (0x08, "dcl")):
        for src in ("text16k", "sparse16k", "mixed", "small"):
            if ctype == 0x08 and src in ("text16k", "sparse16k"):
                continue  # the greedy encoder is slow on large inputs; the small ones suffice
            cases.append(("%s_%s" % (label, src), src, ctype, None))
    for label, src, ctype, wbits in cases:
        if ctype in (0x22, 0x30) and len(t.sparse_compress(srcs[src])) >= len(srcs[src]) - 1:
            continue  # a chain exists only where the zero-run packing shrank the data first
        data = t.sector_bytes(srcs[src], ctype, wbits)
        if len(data) >= len(srcs[src]):
            continue  # a sector that does not shrink is stored as it is, not with a type byte
        rel = out.write("sectors/%s.bin" % label, data)
        out.manifest["sectors"].append({"file": rel, "source": "sources/%s.bin" % src, "type": ctype,
                                        "wbits": wbits or 0})


def every_byte_values(blocks):
    """Blocks of 512 bytes, each every byte value twice, in an order of its own per block."""
    out = bytearray()
    for k in range(blocks):
        order = bytes((v * (2 * k + 3) + 17 * k) & 0xFF for v in range(256))
        out += order * 2
    return bytes(out)


def write_dcl(out):
    text = b"a tale a tale at least as tall as a tree, and then " * 3
    known = bytes(b for b in text if b in t.KNOWN_LITERALS)
    # Beyond the window: more than 4096 bytes, so the window wraps and matches reach behind it.
    long_text = bytes((i * 7 + (i >> 5)) & 0xFF for i in range(5000)) + text * 2
    cases = [
        ("lit0_dict4", text, dict(lit=0, dict_bits=4), "ok"),
        ("lit0_dict5", text, dict(lit=0, dict_bits=5), "ok"),
        ("lit0_dict6_long", long_text, dict(lit=0, dict_bits=6), "ok"),
        ("lit0_len2", b"abab_abab", dict(lit=0, dict_bits=4, ops=[("lit", 97), ("lit", 98), ("match", 2, 2),
                                                                 ("lit", 95), ("match", 4, 5)]), "ok"),
        ("lit1_known", known, dict(lit=1, dict_bits=6), "ok"),
        ("no_end", text, dict(lit=0, dict_bits=6, end=False), "fail"),
        ("early_distance", b"ab", dict(lit=0, dict_bits=4, ops=[("lit", 97), ("lit", 98), ("match", 3, 5)]), "fail"),
    ]
    # The first literal code of six bits, written as raw bits: it names the thirteenth byte value in
    # code order.
    six = ("raw", t.first_code_of_length(t.LITERAL_COUNTS, 6), 6)
    cases.append(("lit1_first_six_bit", bytes([101, t.LITERAL_ORDER[12]]),
                  dict(lit=1, dict_bits=6, ops=[("lit", 101), six]), "ok"))
    # Every byte value as a coded literal, in two orders, then matches over them.
    cases.append(("lit1_every_byte", every_byte_values(2), dict(lit=1, dict_bits=5), "ok"))
    for label, data, options, expect in cases:
        stream = t.dcl_encode(data, **options)
        rel = out.write("dcl/%s.bin" % label, stream)
        entry = {"file": rel, "expect": expect, "size": len(data)}
        if expect == "ok":
            entry["source"] = out.write("dcl/%s.src" % label, data)
        out.manifest["dcl"].append(entry)
    for label, header in (("lit2", bytes([2, 6])), ("dict7", bytes([0, 7])), ("dict3", bytes([0, 3]))):
        rel = out.write("dcl/%s.bin" % label, header + b"\x00\x00")
        out.manifest["dcl"].append({"file": rel, "expect": "fail", "size": 16})


def write_patches(out):
    rng = random.Random(136)
    source = bytes(rng.randrange(256) for _ in range(3000))
    target = bytearray(source)
    for i in range(0, 3000, 97):
        target[i] = (target[i] + 13) & 0xFF
    target = bytes(target) + b"appended tail " * 10
    out.write("patches/source.bin", source)
    out.write("patches/target.bin", target)
    naive = t.naive_bsdiff(source, target)
    # Copy 1000 changed bytes, insert 50 extra bytes, jump back 200 in the source, then the rest.
    part1 = bytes((target[i] - source[i]) & 0xFF for i in range(1000))
    extra = b"E" * 50
    t2_target = target[:1000] + extra
    old = 1000 - 200
    rest = target[1000:]
    t2_target += rest
    part2 = bytes((rest[i] - (source[old + i] if old + i < len(source) else 0)) & 0xFF for i in range(len(rest)))
    seek = t.bsdiff40([(1000, 50, -200), (len(rest), 0, 0)], part1 + part2, extra, len(t2_target))
    out.write("patches/target_seek.bin", t2_target)
    cases = [
        ("ptch_bsdp", t.ptch_patch(source, target, b"BSDP", naive), "target.bin", True, ""),
        ("ptch_bsd0", t.ptch_patch(source, target, b"BSD0", t.zero_run_pack(naive, 0)), "target.bin", True, ""),
        ("ptch_bsdp_seek", t.ptch_patch(source, t2_target, b"BSDP", seek), "target_seek.bin", True, ""),
        ("ptch_copy", t.ptch_patch(source, source, b"COPY", b""), "source.bin", True, ""),
        ("legacy_bsdp", t.legacy_patch(source, target, 2, naive), "target.bin", True, ""),
        ("legacy_bsd0", t.legacy_patch(source, target, 4, t.zero_run_pack(naive, 24)), "target.bin", True, ""),
        ("legacy_copy", t.legacy_patch(source, b"own bytes", 1, b"own bytes"), None, True, ""),
        ("bare_ptch", b"PTCH" + struct.pack("<III", 16, len(source), len(target)), None, False,
         "New style patch - couldn't find MD5 chunk"),
        ("ptch_no_xfrm", t.ptch_patch(source, target, b"BSDP", naive)[:56], None, False,
         "New style patch - couldn't find transform chunk"),
        ("legacy_v3", t.legacy_patch(source, target, 2, naive, version=3), None, False,
         "Old style patch - version mismatch"),
        ("legacy_bad_size", t.legacy_patch(source, target, 2, naive, header_size=20), None, False,
         "Old style patch - header size mismatch"),
        ("legacy_bad_flag", t.legacy_patch(source, target, 8, naive), None, False,
         "Old style patch - Invalid flag for transform type"),
        ("short", b"\x18\x00\x04", None, False, "Failed to read old-style header - too short?"),
        ("partial_triple", t.ptch_patch(source, target, b"BSDP",
                                        naive[:8] + struct.pack("<I", 20) + naive[12:32] + naive[32:44] + b"\0" * 8 +
                                        naive[44:]), "target.bin", "apply_fails", ""),
    ]
    for label, data, target_file, creates, error in cases:
        rel = out.write("patches/%s.bin" % label, data)
        entry = {"file": rel, "source": "patches/source.bin", "creates": creates is not False, "error": error,
                 "applies": creates is True}
        if target_file:
            entry["target"] = "patches/" + target_file
            with open(os.path.join(out.root, entry["target"]), "rb") as f:
                entry["target_md5"] = hashlib.md5(f.read()).hexdigest()
        out.manifest["patches"].append(entry)


def collision_pair(count):
    """Two names whose home slots collide in a table of `count` entries, found by trying names."""
    seen = {}
    i = 0
    while True:
        name = "Data\\collide%04d.txt" % i
        slot = t.hash_string(name, 0) & (count - 1)
        if slot in seen:
            return seen[slot], name
        seen[slot] = name
        i += 1


def archive_files():
    rng = random.Random(101)
    text = (b"Thalgrim archive text. " * 300)[:6000]
    return [
        aw.File("Readme.txt", b"Welcome to the archive.\r\n"),
        aw.File("Data\\compressed.bin", text, t.FLAG_EXISTS | t.FLAG_COMPRESS_MULTI, (0x02, 0x10, 0x12, 0x22)),
        aw.File("Data\\encrypted.bin", text[:3000], t.FLAG_EXISTS | t.FLAG_COMPRESS_MULTI | t.FLAG_ENCRYPTED),
        aw.File("Data\\adjusted.bin", text[:2500], t.FLAG_EXISTS | t.FLAG_COMPRESS_MULTI | t.FLAG_ENCRYPTED |
                t.FLAG_KEY_ADJUSTED),
        aw.File("Data\\single.bin", text[:1500], t.FLAG_EXISTS | t.FLAG_COMPRESS_MULTI | t.FLAG_SINGLE_UNIT),
        aw.File("Data\\checked.bin", bytes(rng.randrange(256) for _ in range(5000)) + bytes(3000),
                t.FLAG_EXISTS | t.FLAG_COMPRESS_MULTI, (0x20, 0x30), checksums=True),
        aw.File("Data\\imploded.bin", b"a tale at least as tall as a tree " * 20, t.FLAG_EXISTS | t.FLAG_COMPRESS_DCL),
        aw.File("Data\\plain.txt", b"stored as it is\n" * 10),
        aw.File("Locale\\enUS.txt", b"locale file", locale=0x409),
        aw.File("Platform\\tool.bin", b"platform file", platform=2),
    ]


def write_archives(out):
    files = archive_files()

    def add(label, data, expect="ok", offsets=(0,), description=None, **extra):
        rel = out.write("archives/%s.tvx" % label, data)
        entry = {"file": rel, "expect": expect, "offsets": list(offsets)}
        description = description or {}
        # Flat fields for the C++ tests: the header's numbers and the names in block order.
        for key, value in description.items():
            if isinstance(value, int):
                entry[key] = value
        if description.get("files"):
            entry["names"] = [f["name"] for f in description["files"]]
            entry["md5s"] = [f["md5"] for f in description["files"]]
        entry.update(extra)
        entry.pop("first_description", None)
        out.manifest["archives"].append(entry)

    # Placement.
    v1, d = aw.build(files, version=1)
    d1_v1 = d
    add("at0", v1, description=d)
    filler = bytes((i * 31) & 0xFF for i in range(512 * 3))
    add("behind_filler", filler + v1, offsets=(1536,), description=d)
    add("at1024", filler[:1024] + v1, offsets=(1024,), description=d)
    user = b"user data: install notes\n" * 4
    record = aw.user_data_record(len(user), 512)
    add("user_data", aw.pad512(record + user) + v1, offsets=(512,), description=d, user_data=[12, len(user)])
    first, d1 = aw.build(files[:3], version=1)
    second, d2 = aw.build(files[3:], version=3, md5_piece=4096)
    add("two_archives", aw.pad512(first) + second, offsets=(0, len(aw.pad512(first))), description=d2,
        first_description=d1)
    add("user_data_loop", aw.pad512(aw.user_data_record(0, 0)) + v1, offsets=(512,), description=d,
        note="a user-data record whose header offset points at itself")
    add("short43", v1[:43], expect="not_archive")
    add("not_archive", b"MZ" + bytes(1022), expect="not_archive")
    for i, f in enumerate(files[:4]):
        out.write("folder/%s" % f.name.replace("\\", "/"), f.data)

    # Headers.
    for version in (0, 1, 2, 3):
        data, d = aw.build(files, version=version, md5_piece=4096 if version >= 3 else 0)
        add("v%d" % version, data, description=d)
    data, d = aw.build(files, version=2, header_size=44)
    add("v2_44", data, description=d)
    data, d = aw.build(files, version=1, high_table=True)
    add("v1_high_table", data, description=d)
    data, d = aw.build(files, version=1, header_size=40)
    add("bad_header_size", data, expect="bad_header", description=d)
    data, d = aw.build(files, version=1, damage={"header_fields": lambda h: dict(h, hash_pos=0)})
    add("hash_position_0", data, expect="bad_header", description=d)
    data, d = aw.build(files, version=1, damage={"header_fields": lambda h: dict(h, block_pos=h["hash_pos"] - 16)})
    add("block_inside_hash_span", data, expect="bad_header", description=d)
    data, d = aw.build(files, version=3, md5_piece=4096,
                       damage={"header": lambda b: b[:0xC0] + bytes(16 * [0xAA]) + b[0xD0:]})
    add("v3_header_md5_mismatch", data, expect="bad_header", description=d)
    # The search steps past the damaged header to the archive behind it.
    add("v3_header_md5_mismatch_then_v1", aw.pad512(data) + v1, offsets=(len(aw.pad512(data)),),
        description=dict(d1_v1), damaged_header=0)

    # Classic tables.
    a, b = collision_pair(16)
    colliding = files + [aw.File(a, b"first of a colliding pair"), aw.File(b, b"second of a colliding pair")]
    data, d = aw.build(colliding, version=1, hash_count=32 if len(colliding) > 12 else 16)
    add("collision", data, description=d, collision=[a, b])
    data, d = aw.build(files, version=1, compress_tables=True)
    add("compressed_tables", data, description=d)
    for only in ("hash", "block"):
        data, d = aw.build(files, version=1, compress_only=only)
        add("compressed_%s_table_only" % only, data, description=d)
    dead = [(0, 0, 0, 0), (0, 0, 0, t.FLAG_DELETION | t.FLAG_EXISTS)]
    data, d = aw.build(files, version=1, block_extra=dead)
    add("dead_and_deletion", data, description=d, dead_block=d["block_count"] - 2,
        deletion_block=d["block_count"] - 1)
    deleted_slot = [(15, (1, 2, 0, 0, 0xFFFFFFFE))]
    data, d = aw.build(files[:3], version=1, hash_extra=deleted_slot)
    add("stored_deleted_slot", data, expect="bad_tables", description=d)
    data, d = aw.build(files[:3], version=1, hash_extra=[(15, (1, 2, 0, 0, 5))])
    add("block_index_equals_count", data, expect="bad_tables", description=d)
    data, d = aw.build(files, version=1, damage={"header_fields": lambda h: dict(h, hash_count=0)})
    add("hash_count_0", data, expect="bad_tables", description=d)
    data, d = aw.build(files, version=3, md5_piece=4096,
                       damage={"header_fields": lambda h: dict(h, hash_md5=bytes(16))})
    add("v3_table_md5_mismatch", data, expect="bad_tables", description=d)

    # HET and BET.
    for label, kw in (("het_bet", {}), ("het_bet_compressed", {"compress_tables": True}),
                      ("het_bet_attributes", {"attributes": 0xF})):
        data, d = aw.build(files, version=3, packed_tables=True, md5_piece=4096, bet_open_flags=0x400, **kw)
        add(label, data, description=d)
    same_flags = [aw.File("One.txt", b"one"), aw.File("Two.txt", b"two")]
    data, d = aw.build(same_flags, version=3, packed_tables=True, listfile=False, md5_piece=1024)
    add("bet_single_flag", data, description=d)

    def overflow_het(p):
        p = bytearray(p)
        struct.pack_into("<I", p, 28, 0x7FFFFFF0)  # index array bytes far beyond the payload
        return bytes(p)

    def overflow_bet(p):
        p = bytearray(p)
        struct.pack_into("<I", p, 72, 0x40000000)  # flag values far beyond the payload
        return bytes(p)

    data, d = aw.build(files, version=3, packed_tables=True, damage={"het_payload": overflow_het})
    add("het_count_overflow", data, expect="bad_packed_tables", description=d)
    data, d = aw.build(files, version=3, packed_tables=True, damage={"bet_payload": overflow_bet})
    add("bet_count_overflow", data, expect="bad_packed_tables", description=d)

    # Attributes.
    for label, flags in (("attributes_all", 0xF), ("attributes_crc", 0x1), ("attributes_none", 0x0)):
        data, d = aw.build(files, version=1, attributes=flags)
        add(label, data, description=d, attributes=flags)


def write_hashes(out):
    names = ["(listfile)", "(attributes)", "Data\\compressed.bin", "data/COMPRESSED.BIN", "", "a",
             "A much longer name that runs beyond the twelve bytes of one lookup3 block.txt"]
    for name in names:
        entry = {"name": name, "het": "%016x" % t.het_name_hash(name)}
        entry["types"] = [t.hash_string(name, k) for k in range(4)]
        out.manifest["hashes"].append(entry)
    plain = bytes(range(64)) + b"xyz"
    for key in (0, t.C.hash_table_key, t.C.block_table_key, 0xFFFFFFFF):
        rel = out.write("ciphers/key_%08x.bin" % key, t.encrypt(plain, key))
        out.manifest["ciphers"].append({"file": rel, "key": key, "plain": plain.hex()})


def write_reads(out):
    """Stored-file variants the read layer meets: DCL sectors of each dictionary size, single
    units, checksum tables in their forms, encryption with checksums, "(patch_metadata)"; crafted
    sector and checksum tables that must be refused; deletion markers over a base archive; and a
    classic archive without "(listfile)"."""
    rng = random.Random(505)
    text = (b"Sectors of the read layer, over and over. " * 200)[:3000]
    noise = bytes(rng.randrange(256) for _ in range(1300))
    E, Z, D = t.FLAG_EXISTS, t.FLAG_COMPRESS_MULTI, t.FLAG_COMPRESS_DCL
    good = [
        aw.File("Dcl\\dict4.bin", text[:1500], E | D, dcl_dict=4),
        aw.File("Dcl\\dict5.bin", text[:1500], E | D, dcl_dict=5),
        aw.File("Dcl\\dict6.bin", text[:1500], E | D, dcl_dict=6),
        aw.File("Dcl\\single.bin", text[:1200], E | D | t.FLAG_SINGLE_UNIT),
        # Coded literals, all among the bytes whose codes are known.
        aw.File("Dcl\\literals.bin", b"a tale at least as tall as a tree " * 40, E | D, dcl_literals=1),
        # Coded literals of every byte value: one DCL unit, and sectors behind the type byte 0x08.
        aw.File("Dcl\\every_byte_single.bin", every_byte_values(3), E | D | t.FLAG_SINGLE_UNIT, dcl_literals=1),
        aw.File("Dcl\\every_byte_sectors.bin", every_byte_values(3), E | Z, methods=(0x08,), dcl_literals=1),
        aw.File("Sum\\writer.bin", text[:1500] + noise[:700], E | Z, checksums="writer"),
        aw.File("Sum\\zero_adler.bin", bytes(1024) + text[:600], E | Z, checksums=True, raw_sectors=True),
        aw.File("Sum\\plain_table.bin", noise, E | Z, checksums=True),
        aw.File("Enc\\sum.bin", text[:2000], E | Z | t.FLAG_ENCRYPTED, checksums=True),
        aw.File("Enc\\single.bin", text[:900], E | Z | t.FLAG_ENCRYPTED | t.FLAG_SINGLE_UNIT),
        aw.File("Enc\\single_adjusted.bin", text[:900], E | Z | t.FLAG_ENCRYPTED | t.FLAG_KEY_ADJUSTED |
                t.FLAG_SINGLE_UNIT),
        aw.File("Raw\\noise.bin", noise, E | Z),
        aw.File("(patch_metadata)", b"patch metadata of the archive\r\n"),
    ]
    data, d = aw.build(good, version=1, sector_shift=0)
    add_record(out, "reads", "variants", data, d, sector_size=512, expect="ok")

    def equal(o):
        o[2] = o[1]
        return o

    def past(o):
        o[-1] += 10000
        return o

    def oversize(o):
        o[1] = o[2] - 4  # sector 0 stored in more bytes than it holds; sector 1 in 4
        return o

    def sum_oversize(o):
        o[-1] = o[-2] + 4 * (len(o) - 2) + 4  # a checksum table longer than one word per sector
        return o

    bad = [
        aw.File("Bad\\equal.bin", noise, E | Z, damage_offsets=equal),
        aw.File("Bad\\past.bin", noise, E | Z, damage_offsets=past),
        aw.File("Bad\\oversize.bin", noise[:612], E | Z, damage_offsets=oversize),
        aw.File("Bad\\sum_oversize.bin", noise, E | Z, checksums=True, damage_offsets=sum_oversize),
        aw.File("Bad\\bad_sum.bin", noise, E | Z, checksums=True),
    ]
    data, d = aw.build(bad, version=1, sector_shift=0)
    # One checksum of bad_sum.bin altered: its table is stored as it is (noise does not repeat).
    data = bytearray(data)
    entry = [f for f in d["files"] if f["name"] == "Bad\\bad_sum.bin"][0]
    count = (entry["size"] + 511) // 512
    table_at = entry["position"] + struct.unpack_from("<I", data, entry["position"] + 4 * count)[0]
    data[table_at] ^= 0x5A
    add_record(out, "reads", "crafted", bytes(data), d, sector_size=512, expect="bad_sectors")

    # Deletion markers: the top archive marks a file of the base one deleted.
    top, d_top = aw.build([aw.File("Data\\plain.txt", b"", E | t.FLAG_DELETION),
                           aw.File("Data\\top.txt", b"only in the top archive\n")], version=1)
    add_record(out, "markers", "top", top, d_top, marker="Data\\plain.txt")
    base, d_base = aw.build([aw.File("Data\\plain.txt", b"the base archive's file\n"),
                             aw.File("Data\\base.txt", b"only in the base archive\n")], version=1)
    add_record(out, "markers", "base", base, d_base)

    # A classic archive without "(listfile)": opened with packed tables it keeps its classic ones.
    data, d = aw.build(archive_files()[:4], version=3, listfile=False, md5_piece=0)
    add_record(out, "reads", "no_listfile_v3", data, d, expect="ok")


def write_setup(out):
    """The setup's own archives: "SetupWin.tvx" with its locale file, the installer tome holding it
    compressed, and a game's core archive with its product locale (UTF-16 with a byte-order mark)."""
    E, Z = t.FLAG_EXISTS, t.FLAG_COMPRESS_MULTI
    setup, d = aw.build([aw.File("Launcher.db", b"frFR"), aw.File("Platform\\Win\\tool.dll", b"platform file" * 40, E | Z),
                         aw.File("Quendra\\Win\\QuendraCore.dll", b"platform files for the setup" * 20, E | Z)],
                        version=1)
    add_record(out, "setup", "SetupWin", setup, d, locale="frFR")
    tome, d = aw.build([aw.File("Readme.txt", b"installer tome\r\n"), aw.File("SetupWin.tvx", setup, E | Z)], version=1)
    add_record(out, "setup", "Installer Tome 1", tome, d)
    core, d = aw.build([aw.File("ProductLocale.txt", "deDE".encode("utf-16")), aw.File("Data\\x.bin", b"x")], version=1)
    add_record(out, "setup", "Core", core, d, locale="deDE")


def write_large(root):
    """A sparse archive whose one file lies above 4 GiB, so its position needs the high table."""
    path = os.path.join(root, "large", "above4g.tvx")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    data = b"data above four gibibytes\n"
    position = (1 << 32) + 4096
    hash_plain = t.build_hash_table([("Far.txt", 0)], 16)
    block_plain = t.block_entry_bytes(position, len(data), len(data), t.FLAG_EXISTS)
    hash_pos = position + len(data)
    hash_pos = (hash_pos + 15) & ~15
    block_pos = hash_pos + len(hash_plain)
    high_pos = block_pos + 16
    h = {"sector_shift": 3, "hash_count": 16, "block_count": 1, "hash_pos": hash_pos, "block_pos": block_pos,
         "high_pos": high_pos, "archive_size": high_pos + 2}
    with open(path, "wb") as f:
        f.write(aw.header_bytes(h, 1))
        f.seek(position)
        f.write(data)
        f.seek(hash_pos)
        f.write(t.encrypt(hash_plain, t.C.hash_table_key))
        f.write(t.encrypt(block_plain, t.C.block_table_key))
        f.write(struct.pack("<H", position >> 32))


def add_record(out, kind, label, data, description, **extra):
    """An archive of a kind of its own, with the same flat fields as the "archives" records."""
    rel = out.write("%s/%s.tvx" % (kind, label), data)
    entry = {"file": rel}
    for key, value in description.items():
        if isinstance(value, int):
            entry[key] = value
    entry["names"] = [f["name"] for f in description["files"]]
    entry["md5s"] = [f["md5"] for f in description["files"]]
    entry["sizes"] = [f["size"] for f in description["files"]]
    entry.update(extra)
    out.manifest[kind].append(entry)
    return rel


def write_special_files(out):
    """The special files an archive carries about itself, in their variants."""
    small = [aw.File("Readme.txt", b"Welcome to the archive.\r\n"), aw.File("Data\\plain.txt", b"stored as it is\n" * 10)]
    names = [f.name for f in small] + ["(listfile)"]
    standard = t.list_file(names)
    listfiles = {
        "listfile_standard": standard,
        "listfile_no_final_crlf": standard[:-2],
        "listfile_unknown_name": t.list_file(names + ["Ghost\\absent.txt"]),
        "listfile_missing_name": t.list_file(names[1:]),
    }
    for label, text in listfiles.items():
        data, d = aw.build(small + [aw.File("(listfile)", text)], version=1, listfile=False)
        add_record(out, "specials", label, data, d, listfile=text.decode("latin-1").replace("\r\n", "|"))
    # "(attributes)" with every combination of its kinds, the 8-byte form without any, the delta
    # flags as one word per block, and sizes one short and one too long.
    for flags in range(16):
        data, d = aw.build(small, version=1, attributes=flags)
        add_record(out, "specials", "attributes_%x" % flags, data, d, attributes=flags, expect="ok")
    data, d = aw.build(small, version=1, attributes=0xF, delta_words=True)
    add_record(out, "specials", "attributes_delta_words", data, d, attributes=0xF, expect="ok")
    data, d = aw.build(small, version=1, attributes=0x5, damage={"attributes": lambda b: b[:-1]})
    add_record(out, "specials", "attributes_short", data, d, attributes=0x5, expect="bad_attributes")
    data, d = aw.build(small, version=1, attributes=0x5, damage={"attributes": lambda b: b + b"\0" * 4})
    add_record(out, "specials", "attributes_long", data, d, attributes=0x5, expect="bad_attributes")
    # "(signature)": any bytes, never checked.
    signature = bytes((i * 37 + 11) & 0xFF for i in range(72))
    data, d = aw.build(small + [aw.File("(signature)", signature)], version=1)
    add_record(out, "specials", "signature", data, d, signature=signature.hex())


def write_stored_variants(out):
    """Stored files at the sector-size edges, for both sector sizes."""
    rng = random.Random(202)
    noise = bytes(rng.randrange(256) for _ in range(1500))  # does not compress: raw sectors
    for shift in (0, 3):
        sector = 512 << shift
        text = (b"sector edge text " * 600)[:sector + 1]
        files = [
            aw.File("Edge\\empty.bin", b"", t.FLAG_EXISTS | t.FLAG_COMPRESS_MULTI),
            aw.File("Edge\\one.bin", b"x", t.FLAG_EXISTS | t.FLAG_COMPRESS_MULTI),
            aw.File("Edge\\sector.bin", text[:sector], t.FLAG_EXISTS | t.FLAG_COMPRESS_MULTI),
            aw.File("Edge\\sector_less_1.bin", text[:sector - 1], t.FLAG_EXISTS | t.FLAG_COMPRESS_MULTI),
            aw.File("Edge\\sector_plus_1.bin", text, t.FLAG_EXISTS | t.FLAG_COMPRESS_MULTI),
            aw.File("Edge\\noise.bin", noise, t.FLAG_EXISTS | t.FLAG_COMPRESS_MULTI),
            aw.File("Edge\\single.bin", text, t.FLAG_EXISTS | t.FLAG_COMPRESS_MULTI | t.FLAG_SINGLE_UNIT),
            aw.File("Edge\\plain.bin", text[:sector + 1]),
        ]
        data, d = aw.build(files, version=1, sector_shift=shift)
        add_record(out, "stored", "edges_%d" % sector, data, d, sector_size=sector)


def write_nested(out):
    """The setup archive stored inside an outer archive, raw and compressed."""
    inner, d_inner = aw.build(archive_files()[:3], version=1)
    for label, flags in (("raw", t.FLAG_EXISTS), ("compressed", t.FLAG_EXISTS | t.FLAG_COMPRESS_MULTI)):
        data, d = aw.build([aw.File("Readme.txt", b"outer archive\r\n"), aw.File("SetupWin.tvx", inner, flags)],
                           version=1)
        add_record(out, "nested", "outer_" + label, data, d, inner_name="SetupWin.tvx",
                   inner_md5=hashlib.md5(inner).hexdigest(), inner_names=[f["name"] for f in d_inner["files"]])


def write_backups(out):
    """Write-cache backups beside a container whose header magic an interrupted write zeroed."""
    files = archive_files()[:3] + [aw.File("(signature)", bytes(range(64)))]
    original, d = aw.build(files, version=1, attributes=0x5)
    out.write("backups/original.tvx", original)
    specials = [f["position"] for f in d["files"] if f["name"] in ("(attributes)", "(listfile)", "(signature)")]
    end = d["archive_size"]
    position2 = min(specials) if specials else end
    head = aw.HEADER_SIZES[1]
    body = struct.pack("<QIIQII", 0, head, 0, position2, (end - position2) & 0xFFFFFFFF, 0)
    body += original[:head] + original[position2:end]
    valid = body + hashlib.md5(body).digest()
    # The interrupted write: the magic is gone and the tail (special files, tables) overwritten.
    damaged = bytearray(original)
    damaged[0:4] = b"\0\0\0\0"
    damaged[position2:end] = bytes(end - position2)
    variants = {
        "valid": (valid, "restore"),
        "short": (valid[:-1], "ignore"),
        "bad_md5": (valid[:-1] + bytes([valid[-1] ^ 0xFF]), "ignore"),
    }
    for label, (backup, expect) in variants.items():
        container = out.write("backups/%s.tvx" % label, bytes(damaged))
        out.write("backups/%s.tvx.writeCacheBackup" % label, backup)
        out.manifest["backups"].append({"file": container, "backup": container + ".writeCacheBackup",
                                        "expect": expect, "original": "backups/original.tvx",
                                        "position1": 0, "length1": head, "position2": position2,
                                        "length2": end - position2})


PARTIAL_CHUNK = 16384


def bitfield(present, chunks):
    """Chunk i present: bit (i mod 8) of byte i / 8, least significant first."""
    out = bytearray((chunks + 7) // 8)
    for i in present:
        out[i // 8] |= 1 << (i % 8)
    return bytes(out)


def write_partials(out):
    """Partly downloaded files in both stored forms, with their damaged variants and lock files."""
    size = 5 * PARTIAL_CHUNK + 1000  # six chunks, the last one short
    chunks = (size + PARTIAL_CHUNK - 1) // PARTIAL_CHUNK
    present = [0, 2, 5]
    data = bytearray(size)
    for i in present:
        start = i * PARTIAL_CHUNK
        end = min(size, start + PARTIAL_CHUNK)
        data[start:end] = bytes(((start + j) * 7 + 3) & 0xFF for j in range(end - start))
    bits = bitfield(present, chunks)
    stamp = 0x2468

    def trailer(stamp_value, magic=b"ptv3", version=3, chunk=PARTIAL_CHUNK, size_value=size):
        return magic + struct.pack("<IiQI", version, stamp_value, size_value, chunk)

    def add(label, payload, expect, **extra):
        rel = out.write("partials/%s" % label, payload)
        entry = {"file": rel, "expect": expect, "size": size, "stamp": stamp, "chunk_size": PARTIAL_CHUNK,
                 "present": present}
        entry.update(extra)
        out.manifest["partials"].append(entry)

    body = bytes(data) + bits
    add("single.bin", body + trailer(stamp), "ok", form="ptv3")
    add("single_negative_stamp.bin", body + trailer(-stamp), "stamp_mismatch", form="ptv3", stored_stamp=-stamp)
    add("single_bad_magic.bin", body + trailer(stamp, magic=b"ptv4"), "bad_trailer", form="ptv3")
    add("single_bad_version.bin", body + trailer(stamp, version=2), "bad_trailer", form="ptv3")
    add("single_chunk_0.bin", body + trailer(stamp, chunk=0), "bad_trailer", form="ptv3")
    add("single_wrong_length.bin", body + b"\0" + trailer(stamp), "bad_trailer", form="ptv3")
    meta = b"PARTIAL1" + struct.pack("<QiI", size, stamp, PARTIAL_CHUNK) + bits
    out.write("partials/split.bin", bytes(data))
    add("split.bin.meta", meta, "ok", form="split", data_file="partials/split.bin")
    out.write("partials/split_short.bin", bytes(data))
    add("split_short.bin.meta", meta[:-1], "bad_meta", form="split", data_file="partials/split_short.bin")
    out.write("partials/split_long.bin", bytes(data))
    add("split_long.bin.meta", meta + b"\0", "bad_meta", form="split", data_file="partials/split_long.bin")
    # A lock file stays empty.
    add("single.bin.lock", b"", "lock", form="lock")


def write_streaming(out):
    """A file stored with block checks and cut into part files, as the range peer serves it."""
    block, part = 4096, 16384
    rng = random.Random(303)
    content = bytes(rng.randrange(256) for _ in range(3 * part + 5000))
    stored = bytearray()
    for at in range(0, len(content), block):
        piece = content[at:at + block]
        stored += piece + hashlib.md5(piece).hexdigest().upper().encode()
    per_part = part + (part // block) * 32
    out.write("streaming/content/Data/stream.bin", content)
    names = []
    for number, at in enumerate(range(0, len(stored), per_part)):
        names.append(out.write("streaming/parts/Data/stream.bin.%d" % number, bytes(stored[at:at + per_part])))
    out.manifest["streaming"].append({"file": "streaming/content/Data/stream.bin", "relative": "Data/stream.bin",
                                      "block_size": block, "part_size": part, "parts": names,
                                      "md5": hashlib.md5(content).hexdigest(), "expect": "ok"})
    # The same file with one byte of its second block changed: that block's check fails.
    damaged = bytearray(stored)
    damaged[block + 32 + 100] ^= 0x01
    names = []
    for number, at in enumerate(range(0, len(damaged), per_part)):
        names.append(out.write("streaming/corrupt/Data/stream.bin.%d" % number, bytes(damaged[at:at + per_part])))
    out.manifest["streaming"].append({"file": "streaming/content/Data/stream.bin", "relative": "Data/stream.bin",
                                      "block_size": block, "part_size": part, "parts": names,
                                      "md5": hashlib.md5(content).hexdigest(), "expect": "bad_block",
                                      "bad_block": 1})


def write_chains(out):
    """A base archive holding a file and three patch archives, each patching the level below it."""
    rng = random.Random(404)
    levels = [bytes(rng.randrange(256) for _ in range(2500))]
    for level in range(3):
        nxt = bytearray(levels[-1])
        for i in range(level, len(nxt), 61):
            nxt[i] = (nxt[i] + 5 + level) & 0xFF
        levels.append(bytes(nxt) + b"level %d tail " % (level + 1) * 4)
    name = "Data\\patched.bin"
    base, d = aw.build([aw.File("Readme.txt", b"base archive\r\n"), aw.File(name, levels[0])], version=1,
                       attributes=0x5)
    archives = [out.write("chains/base.tvx", base)]
    for level in range(1, 4):
        patch = t.ptch_patch(levels[level - 1], levels[level], b"BSDP", t.naive_bsdiff(levels[level - 1], levels[level]))
        data, d = aw.build([aw.File(name, patch, t.FLAG_EXISTS | aw.FLAG_PATCH_FILE, patch_of=levels[level])],
                           version=1, attributes=0xD)  # CRC32, MD5 and the delta flags
        archives.append(out.write("chains/patch%d.tvx" % level, data))
    # Patches over the base that must be refused: "MD5_" with the source digest twice, and patch
    # file headers with byte 2 set or other flags.
    patch = bytearray(t.ptch_patch(levels[0], levels[1], b"BSDP", t.naive_bsdiff(levels[0], levels[1])))
    patch[40:56] = patch[24:40]
    data, d = aw.build([aw.File(name, bytes(patch), t.FLAG_EXISTS | aw.FLAG_PATCH_FILE, patch_of=levels[1])],
                       version=1, attributes=0xD)
    out.write("chains/equal.tvx", data)
    good = t.ptch_patch(levels[0], levels[1], b"BSDP", t.naive_bsdiff(levels[0], levels[1]))
    for label, at, value in (("byte2", 2, b"\x01"), ("flags", 7, b"\x00")):
        data, d = aw.build([aw.File(name, good, t.FLAG_EXISTS | aw.FLAG_PATCH_FILE, patch_of=levels[1])],
                           version=1, attributes=0xD)
        data = bytearray(data)
        position = d["files"][0]["position"]
        data[position + at:position + at + 1] = value
        out.write("chains/corrupt_%s.tvx" % label, bytes(data))
    for level, content in enumerate(levels):
        out.write("chains/level%d.bin" % level, content)
    out.manifest["chains"].append({"archives": archives, "name": name,
                                   "levels": ["chains/level%d.bin" % i for i in range(4)],
                                   "md5s": [hashlib.md5(c).hexdigest() for c in levels],
                                   "note": "archive i patches level i-1 into level i; open the base last",
                                   "delta_size": len(patch), "refused": ["chains/equal.tvx", "chains/corrupt_byte2.tvx",
                                                                        "chains/corrupt_flags.tvx"]})


def write_enumeration(out):
    """Names for the enumerators: a sub-folder tree below "sub\\", a deletion marker below "mark\\",
    and files placed in an order of their own, so that block order differs from list order."""
    E = t.FLAG_EXISTS
    files = [aw.File("top.txt", b"top\n"), aw.File("sub\\d\\b.txt", b"b\n"), aw.File("other\\x.txt", b"x\n"),
             aw.File("sub\\a.txt", b"a\n"), aw.File("mark\\gone.txt", b"", E | t.FLAG_DELETION),
             aw.File("mark\\kept.txt", b"kept\n"), aw.File("sub\\d\\e\\c.txt", b"c\n")]
    data, d = aw.build(files, version=1)
    add_record(out, "enumeration", "tree", data, d, block_order=[f.name for f in files])


def write_verified(out):
    """Files protected by MD5 pieces of 4096 bytes: stored as they are (a multiple of the piece
    size, and one with a partial last piece), sectored, and one whose MD5 table has an altered
    entry for its second piece."""
    rng = random.Random(4096)
    E, Z = t.FLAG_EXISTS, t.FLAG_COMPRESS_MULTI
    exact = bytes(rng.randrange(256) for _ in range(3 * 4096))
    partial = bytes(rng.randrange(256) for _ in range(2 * 4096 + 1000))
    text = (b"verified sectors, block after block. " * 700)[:20000]

    def alter(table):
        table = bytearray(table)
        table[16] ^= 0x5A
        return bytes(table)
    files = [aw.File("Data\\exact.bin", exact), aw.File("Data\\partial.bin", partial),
             aw.File("Data\\sectored.txt", text, E | Z),
             aw.File("Data\\altered.bin", partial, damage_md5_table=alter),
             aw.File("Data\\short.bin", b"five!")]
    data, d = aw.build(files, version=3, md5_piece=4096)
    add_record(out, "verified", "pieces", data, d, md5_piece=4096, altered="Data\\altered.bin", altered_block=1)
    # A piece far larger than any file: each file's one piece is its stored data.
    data, d = aw.build(files[:3] + files[4:], version=3, md5_piece=0x7FFFFFFF)
    add_record(out, "verified", "huge_piece", data, d, md5_piece=0x7FFFFFFF)


def write_repair(out):
    """A cache archive whose copy of a file has a bad sector (its checksum fails), and the next
    archive with a good copy of the same MD5; a sound file named in upper case, bad the same way."""
    E, Z = t.FLAG_EXISTS, t.FLAG_COMPRESS_MULTI
    good = (b"a cached file, fetched again when bad. " * 80)[:3000]
    names = ["Data\\cached.bin", "Sound\\CHIME.WAV"]
    files = [aw.File(n, good, E | Z, checksums=True, raw_sectors=True) for n in names]
    cache, d = aw.build(files + [aw.File("Data\\fine.txt", b"untouched\r\n")], version=1, attributes=0x5)
    cache = bytearray(cache)
    for f in d["files"][:2]:
        cache[f["position"] + 12 + 100] ^= 0x20  # inside the one sector, behind its 3-word table
    add_record(out, "repair", "cache", bytes(cache), d, bad=names)
    nxt, d = aw.build(files, version=1, attributes=0x5)
    add_record(out, "repair", "next", nxt, d)


def main():
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    if len(args) != 1:
        sys.exit(__doc__)
    out = Output(args[0])
    write_sectors(out)
    write_dcl(out)
    write_patches(out)
    write_archives(out)
    write_special_files(out)
    write_stored_variants(out)
    write_nested(out)
    write_backups(out)
    write_partials(out)
    write_streaming(out)
    write_chains(out)
    write_reads(out)
    write_setup(out)
    write_enumeration(out)
    write_verified(out)
    write_repair(out)
    write_hashes(out)
    out.finish()
    if "--large" in sys.argv:
        write_large(args[0])


if __name__ == "__main__":
    main()
