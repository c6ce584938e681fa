#!/usr/bin/env python3
"""Checks of the fixture generator and the dispatcher against Python's codecs:
- two generator runs write identical files (same sha256 sums);
- the dispatcher's output (through zcomp_tool) decodes with Python's zlib, bz2 and lzma, and the
  sparse chains unpack to the source;
- the generator's own sparse packer matches the worked example of 4096 zeros.

    archive_fixtures_test.py ZCOMP_TOOL"""
import bz2
import hashlib
import lzma
import os
import struct
import subprocess
import sys
import tempfile
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import tvx_format as t  # noqa: E402


def sums(root):
    out = {}
    for folder, _, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                out[os.path.relpath(path, root)] = hashlib.sha256(f.read()).hexdigest()
    return out


def sparse_unpack(data):
    (n,) = struct.unpack(">I", data[:4])
    out = bytearray()
    i = 4
    while i < len(data) and len(out) < n:
        b = data[i]
        i += 1
        if b & 0x80:
            run = min((b & 0x7F) + 1, n - len(out))
            out += data[i:i + run]
            i += run
        else:
            out += bytes(min(b + 3, n - len(out)))
    return bytes(out)


def python_decode(data):
    kind, body = data[0], data[1:]
    if kind == 0x02:
        return zlib.decompress(body)
    if kind == 0x10:
        return bz2.decompress(body)
    if kind == 0x12:
        assert body[0] == 0, "filter byte"
        # Bytes 1-13 are an .lzma header: properties, dictionary, length.
        return lzma.decompress(body[1:], format=lzma.FORMAT_ALONE)
    if kind == 0x20:
        return sparse_unpack(body)
    if kind == 0x22:
        return sparse_unpack(zlib.decompress(body))
    if kind == 0x30:
        return sparse_unpack(bz2.decompress(body))
    raise AssertionError("type %#x" % kind)


def main():
    tool = sys.argv[1]
    failures = []
    with tempfile.TemporaryDirectory() as tmp:
        a, b = os.path.join(tmp, "a"), os.path.join(tmp, "b")
        for d in (a, b):
            subprocess.run([sys.executable, os.path.join(HERE, "archive_fixtures.py"), d], check=True)
        sa, sb = sums(a), sums(b)
        if sa != sb:
            failures.append("two generator runs differ: %s" % sorted(k for k in sa if sa.get(k) != sb.get(k)))
        text = (b"The dispatcher's output must decode with the reference codecs. " * 300)[:16384]
        sparse = bytearray(16384)
        sparse[100:140] = bytes(range(40))
        sparse[9000:9100] = text[:100]
        for label, source in (("text", text), ("sparse", bytes(sparse)), ("small", text[:300])):
            src = os.path.join(tmp, label + ".src")
            with open(src, "wb") as f:
                f.write(source)
            for kind in (0x02, 0x10, 0x12, 0x20, 0x22, 0x30):
                packed = os.path.join(tmp, "%s_%02x.bin" % (label, kind))
                subprocess.run([tool, "compress", str(kind), src, packed], check=True)
                with open(packed, "rb") as f:
                    data = f.read()
                if len(data) == len(source):
                    if kind in (0x02, 0x10, 0x12):
                        failures.append("%s: method %#x did not shrink" % (label, kind))
                    continue
                if data[0] != kind:
                    failures.append("%s: type byte %#x for method %#x" % (label, data[0], kind))
                    continue
                try:
                    if python_decode(data) != source:
                        failures.append("%s %#x: decodes to other bytes" % (label, kind))
                except Exception as e:  # noqa: BLE001
                    failures.append("%s %#x: %s" % (label, kind, e))
    if t.sparse_compress(bytes(4096)) != b"\x00\x00\x10\x00" + b"\x7f" * 31 + b"\x3f":
        failures.append("the generator's sparse packer differs on 4096 zeros")
    for f in failures:
        print("FAIL:", f)
    if failures:
        sys.exit(1)
    print("ok")


if __name__ == "__main__":
    main()
