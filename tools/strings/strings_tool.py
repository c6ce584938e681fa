#!/usr/bin/env python3
"""Builds and dumps STRINGS.BIN, the setup's localized string table.

    strings_tool.py build SOURCE.json OUT.bin   writes the table (the same bytes for the same source)
    strings_tool.py dump TABLE.bin [OUT.json]   writes the source back (canonical JSON)

The source (resources/strings/strings.json) holds the key names, the aliases, the per-locale font
lists and, per locale, its code, display name, language ids, decimal-comma flag, region tag and a
value for every key. The build refuses a source where a translation does not keep the enUS text's
printf conversions (the same conversions in the same order), where a locale lacks a key, or where
a field does not fit the format.

STRINGS.BIN, little-endian:
    0x00 "Str\\0"; 0x04 u32 version 1; 0x08/0x0C/0x10 u32 offsets of the language-id, display-name
    and font-list tables; 0x14 u32 key count K; 0x18 u16 locale count L; 0x1A u16 alias count A;
    0x1C L 16-byte locale records {u32 value-table offset; code[4] NUL region[2] NUL; u8 decimal
    comma; u8 first language-id index; u8 language-id count; u8 0}; A 8-byte alias records
    (alias code, locale code); K u16 key-name offsets; the key names (NUL-terminated), padded to 4;
    per locale its value table (K u16 offsets relative to the table, then the NUL-terminated UTF-8
    values), padded to 4; the language ids ("0x..." strings); the display names; the font lists
    (groups of a locale code, its face names and an empty string, then an empty code), padded to 4.
"""
import json
import re
import struct
import sys

MAGIC = b"Str\0"
VERSION = 1
CONVERSION = re.compile(r"%(?:%|[-+ #0]*(?:\d+|\*)?(?:\.(?:\d+|\*))?(?:hh|h|ll|l|L|z|j|t|I64|I32|I)?[diouxXeEfgGcspn])")


class SourceError(Exception):
    pass


def conversions(text):
    """The printf conversions of a text, in order ("%%" included)."""
    return CONVERSION.findall(text)


def pad4(blob, at=0):
    """Zero bytes up to the next 4-byte boundary of the file; `blob` starts at file offset `at`."""
    blob += b"\0" * (-(at + len(blob)) % 4)
    return blob


def check(doc):
    if doc.get("version") != VERSION:
        raise SourceError("version must be 1")
    keys = doc["keys"]
    if len(set(keys)) != len(keys):
        raise SourceError("duplicate key")
    if keys != sorted(keys, key=lambda k: k.encode()):
        raise SourceError("keys must be in ascending byte order")
    for key in keys:
        if not key or not key.isascii() or "\0" in key:
            raise SourceError("bad key name %r" % key)
    codes = [loc["code"] for loc in doc["locales"]]
    if len(set(codes)) != len(codes):
        raise SourceError("duplicate locale code")
    if "enUS" not in codes:
        raise SourceError("the enUS locale is required")
    for loc in doc["locales"]:
        code = loc["code"]
        if len(code) != 4 or not code.isascii() or not code.isalpha():
            raise SourceError("locale code %r is not 4 letters" % code)
        if loc["region"] and (len(loc["region"]) != 2 or not loc["region"].isascii()):
            raise SourceError("%s: region must be 2 ASCII characters" % code)
        if not loc["language_ids"] or len(loc["language_ids"]) > 255:
            raise SourceError("%s: 1 to 255 language ids" % code)
        for lang in loc["language_ids"]:
            if not re.fullmatch(r"0x[0-9a-fA-F]{1,4}", lang):
                raise SourceError("%s: language id %r is not 0x and 1 to 4 hex digits" % (code, lang))
        values = loc["values"]
        missing = [k for k in keys if k not in values]
        extra = [k for k in values if k not in keys]
        if missing or extra:
            raise SourceError("%s: missing keys %s, unknown keys %s" % (code, missing, extra))
        for key in keys:
            if "\0" in values[key]:
                raise SourceError("%s.%s: NUL in value" % (code, key))
    for loc in doc["locales"]:
        for key in keys:
            text = loc["values"][key]
            if "%" in CONVERSION.sub("", text) or "%n" in text or "*" in "".join(conversions(text)):
                raise SourceError("%s.%s: a '%%' that the program cannot format: %r" % (loc["code"], key, text))
    reference = next(loc for loc in doc["locales"] if loc["code"] == "enUS")["values"]
    for loc in doc["locales"]:
        for key in keys:
            want, got = conversions(reference[key]), conversions(loc["values"][key])
            if want != got:
                raise SourceError("%s.%s: conversions %s differ from enUS %s" % (loc["code"], key, got, want))
    if sum(len(loc["language_ids"]) for loc in doc["locales"]) > 255:
        raise SourceError("more than 255 language ids")
    for alias in doc["aliases"]:
        if len(alias["alias"]) != 4 or alias["locale"] not in codes:
            raise SourceError("bad alias %r" % alias)
    for group in doc["font_lists"]:
        if group["locale"] not in codes or not group["faces"] or any(not f for f in group["faces"]):
            raise SourceError("bad font list %r" % group)


def build(doc):
    check(doc)
    keys, locales, aliases = doc["keys"], doc["locales"], doc["aliases"]
    k, l, a = len(keys), len(locales), len(aliases)
    header_size = 0x1C
    records_at = header_size
    aliases_at = records_at + 16 * l
    key_offsets_at = aliases_at + 8 * a
    names_at = key_offsets_at + 2 * k
    body = bytearray()
    key_offsets = []
    for key in keys:
        key_offsets.append(names_at + len(body))
        body += key.encode("ascii") + b"\0"
    body = pad4(body, names_at)
    value_tables = []
    for loc in locales:
        table_at = names_at + len(body)
        table = bytearray(2 * k)
        for i, key in enumerate(keys):
            offset = len(table)
            if offset > 0xFFFF:
                raise SourceError("%s: value table larger than 64 KiB" % loc["code"])
            struct.pack_into("<H", table, 2 * i, offset)
            table += loc["values"][key].encode("utf-8") + b"\0"
        body += pad4(table)
        value_tables.append(table_at)
    langids_at = names_at + len(body)
    for loc in locales:
        for lang in loc["language_ids"]:
            body += lang.encode("ascii") + b"\0"
    names_table_at = names_at + len(body)
    for loc in locales:
        body += loc["display_name"].encode("utf-8") + b"\0"
    fonts_at = names_at + len(body)
    for group in doc["font_lists"]:
        body += group["locale"].encode("ascii") + b"\0"
        for face in group["faces"]:
            body += face.encode("utf-8") + b"\0"
        body += b"\0"
    body += b"\0"
    body = pad4(body, names_at)
    if max(key_offsets, default=0) > 0xFFFF:
        raise SourceError("key names beyond 64 KiB")

    out = bytearray()
    out += MAGIC
    out += struct.pack("<IIIIIHH", VERSION, langids_at, names_table_at, fonts_at, k, l, a)
    first = 0
    for loc, table_at in zip(locales, value_tables):
        code = loc["code"].encode("ascii") + b"\0"
        if loc["region"]:
            code += loc["region"].encode("ascii") + b"\0"
        code = code.ljust(8, b"\0")
        count = len(loc["language_ids"])
        out += struct.pack("<I", table_at) + code + bytes([1 if loc["decimal_comma"] else 0, first, count, 0])
        first += count
    for alias in aliases:
        out += alias["alias"].encode("ascii") + alias["locale"].encode("ascii")
    for offset in key_offsets:
        out += struct.pack("<H", offset)
    assert len(out) == names_at
    return bytes(out + body)


def cstring(blob, at):
    end = blob.index(b"\0", at)
    return blob[at:end].decode("utf-8"), end + 1


def dump(blob):
    if blob[:4] != MAGIC:
        raise SourceError("not a string table")
    version, langids_at, names_at, fonts_at, k, l, a = struct.unpack_from("<IIIIIHH", blob, 4)
    if version != VERSION:
        raise SourceError("version %d" % version)
    records_at = 0x1C
    aliases_at = records_at + 16 * l
    key_offsets_at = aliases_at + 8 * a
    keys = [cstring(blob, struct.unpack_from("<H", blob, key_offsets_at + 2 * i)[0])[0] for i in range(k)]
    aliases = []
    for i in range(a):
        raw = blob[aliases_at + 8 * i:aliases_at + 8 * i + 8].decode("ascii")
        aliases.append({"alias": raw[:4], "locale": raw[4:]})
    langids = []
    at = langids_at
    while at < names_at:
        text, at = cstring(blob, at)
        langids.append(text)
    display = []
    at = names_at
    for _ in range(l):
        text, at = cstring(blob, at)
        display.append(text)
    locales = []
    for i in range(l):
        rec = records_at + 16 * i
        table_at = struct.unpack_from("<I", blob, rec)[0]
        code = blob[rec + 4:rec + 8].decode("ascii")
        region = blob[rec + 9:rec + 11].rstrip(b"\0").decode("ascii")
        comma, first, count = blob[rec + 12], blob[rec + 13], blob[rec + 14]
        values = {}
        for j, key in enumerate(keys):
            offset = struct.unpack_from("<H", blob, table_at + 2 * j)[0]
            values[key] = cstring(blob, table_at + offset)[0]
        locales.append({"code": code, "display_name": display[i], "language_ids": langids[first:first + count],
                        "decimal_comma": bool(comma), "region": region, "values": values})
    fonts = []
    at = fonts_at
    while blob[at] != 0:
        code, at = cstring(blob, at)
        faces = []
        while blob[at] != 0:
            face, at = cstring(blob, at)
            faces.append(face)
        at += 1
        fonts.append({"locale": code, "faces": faces})
    return {"version": version, "keys": keys, "aliases": aliases, "font_lists": fonts, "locales": locales}


def canonical(doc):
    return json.dumps(doc, ensure_ascii=False, indent=2) + "\n"


def main(argv):
    if len(argv) >= 3 and argv[1] == "build":
        with open(argv[2], encoding="utf-8") as f:
            doc = json.load(f)
        try:
            blob = build(doc)
        except (SourceError, KeyError, TypeError) as e:
            print("strings_tool: %s: %s" % (argv[2], e), file=sys.stderr)
            return 1
        with open(argv[3], "wb") as f:
            f.write(blob)
        return 0
    if len(argv) >= 3 and argv[1] == "dump":
        with open(argv[2], "rb") as f:
            text = canonical(dump(f.read()))
        if len(argv) >= 4:
            with open(argv[3], "w", encoding="utf-8") as f:
                f.write(text)
        else:
            sys.stdout.write(text)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
