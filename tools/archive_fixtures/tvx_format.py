"""The archive format, written from its description and independent of the library's write path:
the table cipher and name hashes (constants from legacy/archive/table_cipher_constants.json),
lookup3, the sparse packer, a DCL implode encoder, sector and file storage, the classic, HET and
BET tables, headers of every version, and the patch containers."""
import bz2
import hashlib
import json
import lzma
import os
import struct
import zlib

M32 = 0xFFFFFFFF
HERE = os.path.dirname(os.path.abspath(__file__))
CONSTANTS_PATH = os.path.join(HERE, "..", "..", "legacy", "archive", "table_cipher_constants.json")


def _number(v):
    return int(v, 0) if isinstance(v, str) else int(v)


class Constants:
    def __init__(self, path=CONSTANTS_PATH):
        with open(path, encoding="utf-8") as f:
            c = json.load(f)
        self.seed = _number(c["seed"])
        self.hash_seed = _number(c["hash_seed"])
        self.multiplier = _number(c["multiplier"])
        self.addend = _number(c["addend"])
        self.key_addend = _number(c["key_addend"])
        self.left = _number(c["key_shift_left"])
        self.right = _number(c["key_shift_right"])
        self.hash_table_key = _number(c["hash_table_key"])
        self.block_table_key = _number(c["block_table_key"])
        self.cmap = [_number(b) for b in c["character_map"]]
        self.tables = [[_number(w) for w in t] for t in c["tables"]]


C = Constants()

# ---- cipher and name hash ----


def hash_string(name, hash_type):
    if isinstance(name, str):
        name = name.encode("latin-1")
    table = C.tables[hash_type & 3]
    h, s = C.hash_seed, C.seed
    for b in name:
        c = C.cmap[b]
        h = table[c] ^ ((h + s) & M32)
        s = (s * C.multiplier + C.addend + c + h) & M32
    return h


def _transform(data, key, encrypting):
    data = bytearray(data)
    t4 = C.tables[4]
    k, s = key & M32, C.seed
    for i in range(len(data) // 4):
        (w,) = struct.unpack_from("<I", data, 4 * i)
        s = (s + t4[k & 0xFF]) & M32
        out = w ^ ((k + s) & M32)
        k = ((((~k & M32) << C.left) & M32) + C.key_addend & M32) | (k >> C.right)
        plain = w if encrypting else out
        s = (s * C.multiplier + C.addend + plain) & M32
        struct.pack_into("<I", data, 4 * i, out)
    return bytes(data)


def encrypt(data, key):
    return _transform(data, key, True)


def decrypt(data, key):
    return _transform(data, key, False)


# ---- lookup3 hashlittle2 and the HET name hash ----


def _rot(x, k):
    return ((x << k) | (x >> (32 - k))) & M32


def hashlittle2(data, pc=0, pb=0):
    length = len(data)
    a = b = c = (0xDEADBEEF + length + pc) & M32
    c = (c + pb) & M32
    i = 0
    while length > 12:
        x, y, z = struct.unpack_from("<III", data, i)
        a = (a + x) & M32
        b = (b + y) & M32
        c = (c + z) & M32
        a = (a - c) & M32; a ^= _rot(c, 4); c = (c + b) & M32
        b = (b - a) & M32; b ^= _rot(a, 6); a = (a + c) & M32
        c = (c - b) & M32; c ^= _rot(b, 8); b = (b + a) & M32
        a = (a - c) & M32; a ^= _rot(c, 16); c = (c + b) & M32
        b = (b - a) & M32; b ^= _rot(a, 19); a = (a + c) & M32
        c = (c - b) & M32; c ^= _rot(b, 4); b = (b + a) & M32
        length -= 12
        i += 12
    if length == 0:
        return c, b
    tail = data[i:i + length] + b"\0" * (12 - length)
    x, y, z = struct.unpack("<III", tail)
    a = (a + x) & M32
    b = (b + y) & M32
    c = (c + z) & M32
    c ^= b; c = (c - _rot(b, 14)) & M32
    a ^= c; a = (a - _rot(c, 11)) & M32
    b ^= a; b = (b - _rot(a, 25)) & M32
    c ^= b; c = (c - _rot(b, 16)) & M32
    a ^= c; a = (a - _rot(c, 4)) & M32
    b ^= a; b = (b - _rot(a, 14)) & M32
    c ^= b; c = (c - _rot(b, 24)) & M32
    return c, b


def lookup3_64(data):
    c, b = hashlittle2(data, 2, 1)
    return (c + (b << 32)) & 0xFFFFFFFFFFFFFFFF


def het_name_hash(name):
    if isinstance(name, str):
        name = name.encode("latin-1")
    folded = bytes((b + 32 if 65 <= b <= 90 else (92 if b == 47 else b)) for b in name[:259])
    return lookup3_64(folded)


def split_het_hash(h, hash_bits, slots):
    mask = (1 << hash_bits) - 1
    x = (h & mask) | (1 << (hash_bits - 1))
    return x % slots if slots else 0, x >> (hash_bits - 8), x & (mask >> 8)


# ---- bit arrays ----


class BitArray:
    def __init__(self, bits, fill=0):
        self.bits = bits
        self.data = bytearray([fill]) * ((bits + 7) // 8)

    def set(self, at, width, value):
        for i in range(width):
            bit = at + i
            if (value >> i) & 1:
                self.data[bit // 8] |= 1 << (bit % 8)
            else:
                self.data[bit // 8] &= ~(1 << (bit % 8)) & 0xFF


def bit_length(v):
    return v.bit_length()


# ---- codecs ----


def zlib_compress(data, wbits=15, level=-1):
    c = zlib.compressobj(level, zlib.DEFLATED, wbits, 8, zlib.Z_DEFAULT_STRATEGY)
    return c.compress(data) + c.flush()


def zlib_wbits_for(size):
    bits = 8
    while bits < 15 and size > (1 << bits):
        bits += 1
    return bits


def bzip2_compress(data):
    return bz2.compress(data, 9)


LZMA_LC, LZMA_LP, LZMA_PB = 3, 0, 2


def lzma_frame(data):
    """Filter byte 0, five property bytes, the u64 length, the raw LZMA1 stream (with end mark)."""
    dictionary = 4096
    while dictionary <= len(data) and dictionary < (64 << 20):
        dictionary <<= 1
    filters = [{"id": lzma.FILTER_LZMA1, "dict_size": dictionary, "lc": LZMA_LC, "lp": LZMA_LP, "pb": LZMA_PB}]
    raw = lzma.compress(data, format=lzma.FORMAT_RAW, filters=filters)
    props = bytes([(LZMA_PB * 5 + LZMA_LP) * 9 + LZMA_LC]) + struct.pack("<I", dictionary)
    return b"\0" + props + struct.pack("<Q", len(data)) + raw


def sparse_compress(data):
    """The dispatcher's sparse packing, byte for byte."""
    n = len(data)
    out = bytearray(struct.pack(">I", n))
    p = 0
    while n > 3 and p < n - 3:
        q = p
        while q + 2 < n and not (data[q] == 0 and data[q + 1] == 0 and data[q + 2] == 0):
            q += 1
        if q + 2 < n:
            r = q
            while r < n and data[r] == 0:
                r += 1
            stretch_end, z = q, r - q
        else:
            stretch_end, z = n, 0
        lit = stretch_end - p
        while lit > 129:
            out += b"\xff" + data[p:p + 128]
            p += 128
            lit -= 128
        if lit == 129:
            out += b"\x80" + data[p:p + 1]
            p += 1
            lit -= 1
        if lit > 0:
            out += bytes([(lit - 1) | 0x80]) + data[p:p + lit]
            p += lit
        while z > 133:
            out += b"\x7f"
            p += 130
            z -= 130
        if z >= 131:
            out += b"\x00"
            p += 3
            z -= 3
        if z >= 3:
            out += bytes([z - 3])
            p += z
    if p < n:
        rest = data[p:]
        out += (b"\xff" + rest) if any(rest) else b"\x7f"
    return bytes(out)


def sector_bytes(data, ctype, wbits=None, dcl_literals=0):
    """One compressed sector: the type byte and the method's bytes."""
    if ctype == 0x02:
        return b"\x02" + zlib_compress(data, wbits if wbits else zlib_wbits_for(len(data)))
    if ctype == 0x10:
        return b"\x10" + bzip2_compress(data)
    if ctype == 0x12:
        return b"\x12" + lzma_frame(data)
    if ctype == 0x20:
        return b"\x20" + sparse_compress(data)
    if ctype == 0x22:
        packed = sparse_compress(data)
        return b"\x22" + zlib_compress(packed, zlib_wbits_for(len(packed)))
    if ctype == 0x30:
        return b"\x30" + bzip2_compress(sparse_compress(data))
    if ctype == 0x08:
        return b"\x08" + dcl_encode(data, lit=dcl_literals)
    raise ValueError("type %#x" % ctype)


# ---- DCL implode encoder ----

LENGTH_COUNTS = [0, 0, 1, 3, 3, 4, 3, 2, 0, 0, 0, 0, 0, 0]
DISTANCE_COUNTS = [0, 0, 1, 0, 2, 4, 15, 26, 16, 0, 0, 0, 0, 0]
LITERAL_COUNTS = [0, 0, 0, 0, 1, 11, 20, 21, 16, 7, 5, 10, 91, 74]
KNOWN_LITERALS = [32, 69, 97, 101, 105, 108, 110, 111, 114, 115, 116, 117]
# The code length of each byte value under the fixed literal code (the format's published table,
# written out one length per byte value).
LITERAL_LENGTHS = [
    11, 12, 12, 12, 12, 12, 12, 12, 12, 8, 7, 12, 12, 7, 12, 12,
    12, 12, 12, 12, 12, 12, 12, 12, 12, 12, 13, 12, 12, 12, 12, 12,
    4, 10, 8, 12, 10, 12, 10, 8, 7, 7, 8, 9, 7, 6, 7, 8,
    7, 6, 7, 7, 7, 7, 8, 7, 7, 8, 8, 12, 11, 7, 9, 11,
    12, 6, 7, 6, 6, 5, 7, 8, 8, 6, 11, 9, 6, 7, 6, 6,
    7, 11, 6, 6, 6, 7, 9, 8, 9, 9, 11, 8, 11, 9, 12, 8,
    12, 5, 6, 6, 6, 5, 6, 6, 6, 5, 11, 7, 5, 6, 5, 5,
    6, 10, 5, 5, 5, 5, 8, 7, 8, 8, 10, 11, 11, 12, 12, 12,
] + [13] * 48 + [12] * 48 + [
    13, 12, 13, 13, 13, 12, 13, 13, 13, 12, 13, 13, 13, 13, 12, 13,
    13, 13, 12, 12, 12, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13, 13,
]
LITERAL_ORDER = sorted(range(256), key=lambda v: (LITERAL_LENGTHS[v], v))
assert [LITERAL_LENGTHS.count(n) for n in range(14)] == LITERAL_COUNTS
assert LITERAL_ORDER[:12] == KNOWN_LITERALS
LENGTH_BASE = [3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264]
LENGTH_EXTRA = [0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8]


def canonical(counts, symbols):
    """symbol -> (code, length) of a canonical code; symbols in code order."""
    codes, code, index = {}, 0, 0
    for length in range(1, 14):
        for _ in range(counts[length]):
            if index < len(symbols):
                codes[symbols[index]] = (code, length)
            index += 1
            code += 1
        code <<= 1
    return codes


LENGTH_CODES = canonical(LENGTH_COUNTS, list(range(16)))
DISTANCE_CODES = canonical(DISTANCE_COUNTS, list(range(64)))
LITERAL_CODES = canonical(LITERAL_COUNTS, LITERAL_ORDER)


def first_code_of_length(counts, length):
    code = 0
    for n in range(1, length):
        code = (code + counts[n]) << 1
    return code


class BitWriter:
    def __init__(self):
        self.out = bytearray()
        self.acc = 0
        self.n = 0

    def bits(self, value, count):
        for i in range(count):
            self.acc |= ((value >> i) & 1) << self.n
            self.n += 1
            if self.n == 8:
                self.out.append(self.acc)
                self.acc = self.n = 0

    def code(self, code, length):
        for i in range(length - 1, -1, -1):
            self.bits(((code >> i) & 1) ^ 1, 1)

    def done(self):
        if self.n:
            self.out.append(self.acc)
            self.acc = self.n = 0
        return bytes(self.out)


def _dcl_match(w, length, distance, dict_bits):
    w.bits(1, 1)
    sym = next(s for s in range(16) if LENGTH_BASE[s] <= length < LENGTH_BASE[s] + (1 << LENGTH_EXTRA[s]))
    w.code(*LENGTH_CODES[sym])
    w.bits(length - LENGTH_BASE[sym], LENGTH_EXTRA[sym])
    bits = 2 if length == 2 else dict_bits
    d = distance - 1
    w.code(*DISTANCE_CODES[d >> bits])
    w.bits(d & ((1 << bits) - 1), bits)


def dcl_encode(data, lit=0, dict_bits=6, end=True, ops=None):
    """Greedy implode. lit=1 codes literals with the fixed literal code. `ops`
    replaces the search with explicit ('lit', byte) / ('match', length, distance) steps."""
    w = BitWriter()
    w.bits(lit, 8)
    w.bits(dict_bits, 8)
    max_distance = 64 << dict_bits

    def literal(b):
        w.bits(0, 1)
        if lit:
            w.code(*LITERAL_CODES[b])
        else:
            w.bits(b, 8)

    if ops is None:
        ops = []
        i = 0
        while i < len(data):
            best_len, best_dist = 0, 0
            for dist in range(1, min(i, max_distance, 4096) + 1):
                length = 0
                while length < 518 and i + length < len(data) and data[i + length] == data[i + length - dist]:
                    length += 1
                if length > best_len and (length >= 3 or (length == 2 and dist <= 256)):
                    best_len, best_dist = length, dist
            if best_len >= 2:
                ops.append(("match", best_len, best_dist))
                i += best_len
            else:
                ops.append(("lit", data[i]))
                i += 1
    for op in ops:
        if op[0] == "lit":
            literal(op[1])
        elif op[0] == "raw":
            w.bits(0, 1)
            w.code(op[1], op[2])
        else:
            _dcl_match(w, op[1], op[2], dict_bits)
    if end:
        w.bits(1, 1)
        w.code(*LENGTH_CODES[15])
        w.bits(255, 8)
    return w.done()


# ---- file storage ----

FLAG_EXISTS = 0x80000000
FLAG_DELETION = 0x02000000
FLAG_SINGLE_UNIT = 0x01000000
FLAG_COMPRESS_DCL = 0x100
FLAG_COMPRESS_MULTI = 0x200
FLAG_ENCRYPTED = 0x10000
FLAG_KEY_ADJUSTED = 0x20000


def file_key(name, position, size, flags):
    base = name.replace("/", "\\").split("\\")[-1]
    key = hash_string(base, 3)
    if flags & FLAG_KEY_ADJUSTED:
        key = ((key + (position & M32)) & M32) ^ (size & M32)
    return key


def adler0(data):
    v = zlib.adler32(data, 0)
    return v if v else 0xFFFFFFFF


def store_file(name, data, position, sector_size, flags, methods=(0x02,), checksums=False, dcl_dict=6,
               raw_sectors=False, damage_offsets=None, dcl_literals=0):
    """The stored bytes of one file placed at `position` (relative to the archive start).
    `checksums` is False, True (every sector's Adler-32) or "writer" (0, no checksum, for a sector
    packed by zlib, bzip2 or LZMA alone, as the library's writer does)."""
    key = file_key(name, position, len(data), flags) if flags & 0xF0000 else 0
    if not flags & 0xFF00:
        stored = encrypt(data, key) if key or flags & 0xF0000 else data
        return stored
    if flags & FLAG_SINGLE_UNIT:
        sectors = [data]
    else:
        sectors = [data[i:i + sector_size] for i in range(0, len(data), sector_size)] or [b""]
    packed = []
    for i, s in enumerate(sectors):
        m = methods[i % len(methods)]
        if flags & FLAG_COMPRESS_DCL:
            body = dcl_encode(s, lit=dcl_literals, dict_bits=dcl_dict)
        else:
            body = sector_bytes(s, m, dcl_literals=dcl_literals)
        if len(body) >= len(s) or raw_sectors:
            body = s
        packed.append(body)
    # Checksums of the stored bytes before encryption; "writer" leaves 0 for sectors zlib, bzip2
    # or LZMA packed alone.
    sums = []
    for i, b in enumerate(packed):
        alone = len(b) < len(sectors[i]) and b[:1] in (b"\x02", b"\x10", b"\x12")
        sums.append(0 if checksums == "writer" and alone else adler0(b))
    if flags & 0xF0000:
        packed = [encrypt(b, (key + i) & M32) for i, b in enumerate(packed)]
    if flags & FLAG_SINGLE_UNIT:
        return packed[0]
    count = len(sectors)
    table_entries = count + 1 + (1 if checksums else 0)
    offsets = [4 * table_entries]
    for b in packed:
        offsets.append(offsets[-1] + len(b))
    tail = b""
    if checksums:
        table = b"".join(struct.pack("<I", v) for v in sums)
        ctab = sector_bytes(table, 0x02)
        tail = ctab if len(ctab) < len(table) else table
        offsets.append(offsets[-1] + len(tail))
    if damage_offsets:
        offsets = damage_offsets(list(offsets))
    head = b"".join(struct.pack("<I", o) for o in offsets)
    if flags & 0xF0000:
        head = encrypt(head, (key - 1) & M32)
    return head + b"".join(packed) + tail


# ---- tables ----


def hash_entry_bytes(a, b, locale, platform, block):
    return struct.pack("<IIHBBI", a, b, locale, platform, 0, block)


def build_hash_table(names, count, locales=None, extra_slots=(), platforms=None):
    """Entries placed by type-0 slot with linear probing; `names` is a list of (name, block)."""
    slots = [None] * count
    for i, (name, block) in enumerate(names):
        locale = (locales or {}).get(name, 0)
        platform = (platforms or {}).get(name, 0)
        home = hash_string(name, 0) & (count - 1)
        j = home
        while slots[j] is not None:
            j = (j + 1) & (count - 1)
        slots[j] = (hash_string(name, 1), hash_string(name, 2), locale, platform, block)
    for at, entry in extra_slots:
        slots[at] = entry
    out = b""
    for s in slots:
        out += hash_entry_bytes(*s) if s else b"\xff" * 16
    return out


def block_entry_bytes(position, stored, size, flags):
    return struct.pack("<IIII", position & M32, stored, size, flags)


def table_for_storage(plain, key, compress):
    data = plain
    if compress:
        packed = sector_bytes(plain, 0x02)
        if len(packed) < len(plain):
            data = packed
    return encrypt(data, key)


def het_table(names_blocks, block_count, hash_bits=64, compress=False):
    n = block_count
    c = n * 100 // 75
    width = n.bit_length()
    name_bytes = bytearray(c)
    index = BitArray(c * width, 0xFF)
    tails = {}
    for name, block in names_blocks:
        slot, byte, tail = split_het_hash(het_name_hash(name), hash_bits, c)
        while name_bytes[slot]:
            slot = (slot + 1) % c
        name_bytes[slot] = byte
        index.set(slot * width, width, block)
        tails[block] = tail
    head = struct.pack("<8I", 0, n, c, hash_bits, width, 0, width, len(index.data))
    payload = bytearray(head + bytes(name_bytes) + bytes(index.data))
    struct.pack_into("<I", payload, 0, len(payload))
    return bytes(payload), tails


def bet_table(entries, tails, hash_bits=64, open_flags=0):
    """entries: (position, file size, stored size, flags)."""
    flags = []
    for e in entries:
        if e[3] not in flags:
            flags.append(e[3])
    widths = [bit_length(max((e[0] for e in entries), default=0)),
              bit_length(max((e[1] for e in entries), default=0)),
              bit_length(max((e[2] for e in entries), default=0)),
              bit_length(len(flags)) if len(flags) > 1 else 0, 0]
    positions, at = [], 0
    for w in widths:
        positions.append(at)
        at += w
    total = at
    m = len(entries)
    bits = BitArray(m * total)
    for i, e in enumerate(entries):
        values = [e[0], e[1], e[2], flags.index(e[3]) if len(flags) > 1 else 0, 0]
        for f in range(5):
            bits.set(i * total + positions[f], widths[f], values[f])
    tail_width = hash_bits - 8
    tail_bits = BitArray(m * tail_width)
    for block, tail in tails.items():
        tail_bits.set(block * tail_width, tail_width, tail)
    head = struct.pack("<4I", 0, m, open_flags, total) + struct.pack("<5I", *positions) + struct.pack("<5I", *widths)
    head += struct.pack("<5I", tail_width, 0, tail_width, len(tail_bits.data), len(flags))
    payload = bytearray(head + b"".join(struct.pack("<I", f) for f in flags) + bytes(bits.data) + bytes(tail_bits.data))
    struct.pack_into("<I", payload, 0, len(payload))
    return bytes(payload)


def extended_table(signature, payload, key, compress):
    data = payload
    if compress:
        packed = sector_bytes(payload, 0x02)
        if len(packed) < len(payload):
            data = packed
    return struct.pack("<III", signature, 1, len(payload)) + encrypt(data, key)


def md5_pieces(data, piece):
    return b"".join(hashlib.md5(data[i:i + piece]).digest() for i in range(0, len(data), piece))


# ---- attributes and list file ----


def attributes_file(flags, crcs=(), times=(), md5s=(), deltas=(), n=0, delta_words=False):
    out = struct.pack("<II", 100, flags)
    if flags & 1:
        out += b"".join(struct.pack("<I", crcs[i] if i < len(crcs) else 0) for i in range(n))
    if flags & 2:
        out += b"".join(struct.pack("<Q", times[i] if i < len(times) else 0) for i in range(n))
    if flags & 4:
        out += b"".join(md5s[i] if i < len(md5s) else b"\0" * 16 for i in range(n))
    if flags & 8:
        size = 4 * n if delta_words else (n - 1 + 7) // 8
        bits = bytearray(size)
        for i in range(n - 1):
            if i < len(deltas) and deltas[i]:
                bits[i // 8] |= 1 << (i % 8)
        out += bytes(bits)
    return out


def list_file(names):
    return "".join(n + "\r\n" for n in sorted(names, key=lambda s: s.lower())).encode("latin-1")


# ---- patches ----


def sm(v):
    return (0x80000000 | (-v)) if v < 0 else v


def bsdiff40(triples, diff, extra, target_size):
    control = b"".join(struct.pack("<III", sm(x), sm(y), sm(z)) for x, y, z in triples)
    head = b"BSDIFF40" + struct.pack("<IIIIII", sm(len(control)), 0, sm(len(diff)), 0, sm(target_size), 0)
    return head + control + diff + extra


def naive_bsdiff(source, target):
    n = len(target)
    diff = bytes((target[i] - (source[i] if i < len(source) else 0)) & 0xFF for i in range(n))
    return bsdiff40([(n, 0, 0)], diff, b"", n)


def zero_run_pack(data, allowance):
    out = bytearray(struct.pack("<I", len(data) + allowance))
    i = 0
    while i < len(data):
        if data[i] == 0:
            j = i
            while j < len(data) and data[j] == 0 and j - i < 128:
                j += 1
            out.append(j - i - 1)
        else:
            j = i
            while j < len(data) and data[j] != 0 and j - i < 128:
                j += 1
            out.append(0x80 | (j - i - 1))
            out += data[i:j]
        i = j
    return bytes(out)


def ptch_patch(source, target, transform, data, size_word=None):
    md5 = b"MD5_" + struct.pack("<I", 40) + hashlib.md5(source).digest() + hashlib.md5(target).digest()
    xfrm = b"XFRM" + struct.pack("<I", 12 + len(data)) + transform + data
    total = 16 + len(md5) + len(xfrm)
    ptch = b"PTCH" + struct.pack("<III", total if size_word is None else size_word, len(source), len(target))
    return ptch + md5 + xfrm


def legacy_patch(source, target, flag, data, version=4, header_size=24):
    return struct.pack("<HBBIIIII", header_size, version, flag, zlib.crc32(source) & M32, len(source), len(target), 0, 0) + data
