#!/usr/bin/env python3
"""Reads every stored file of the generated legacy-archive fixtures back with `tvxtool cat` and
compares it with its source: every header version and placement, compressed and high tables, the
packed tables (open flag 0x400), every sector type, single units, encryption, checksum tables, raw
sectors, DCL sectors, the special files and the nested setup archive. Crafted sector tables must be
refused without output, and so must names whose locale or platform is not the current one. A
file added with `tvxtool add` reads back beside the archive's own, and a header claiming a hash
table the archive cannot hold fails the open without a crash.

    tvxtool_test.py TVXTOOL FIXTURE_DIR [K/N]

With K/N, only every N-th read from the K-th on is made (K counts from 0), so that N runs
share the reads between them."""
import hashlib
import json
import os
import subprocess
import sys

TOOL, ROOT = os.path.abspath(sys.argv[1]), sys.argv[2]
SHARD, SHARDS = (int(x) for x in sys.argv[3].split("/")) if len(sys.argv) > 3 else (0, 1)
failures = []
checked = 0
seen = 0


def mine():
    """True for the reads this run makes."""
    global seen
    seen += 1
    return (seen - 1) % SHARDS == SHARD


def cat(archive, name, flags=None, inner=None):
    args = [TOOL, "cat"]
    if flags is not None:
        args.append("--flags=%d" % flags)
    if inner:
        args.append("--inner=" + inner)
    args += [os.path.join(ROOT, archive), name]
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)


def expect_md5(archive, name, md5, flags=None, inner=None):
    global checked
    if not mine():
        return
    r = cat(archive, name, flags, inner)
    got = hashlib.md5(r.stdout).hexdigest()
    checked += 1
    if r.returncode != 0 or got != md5:
        failures.append("%s %s (flags %s, inner %s): exit %d, md5 %s, want %s; %s" % (
            archive, name, flags, inner, r.returncode, got, md5, r.stderr.decode(errors="replace").strip()))


def expect_refused(archive, name, flags=None):
    global checked
    if not mine():
        return
    r = cat(archive, name, flags)
    checked += 1
    # Refused as a failure of the library (exit 1), never by a crash or a sanitizer report.
    if r.returncode != 1 or r.stdout or b"Sanitizer" in r.stderr or b"runtime error" in r.stderr:
        failures.append("%s %s: exit %d, %d bytes out; must be refused: %s" % (
            archive, name, r.returncode, len(r.stdout), r.stderr.decode(errors="replace").strip()[:300]))


with open(os.path.join(ROOT, "manifest.json")) as f:
    manifest = json.load(f)

# Names whose entries are for another locale or platform than the current (neutral) one.
OTHER_LOCALE = {"Locale\\enUS.txt", "Platform\\tool.bin"}
# Its block entry describes the file; its md5 in the description is of a placeholder.
SKIPPED = {"(attributes)"}

for kind in ("archives", "specials", "stored", "reads"):
    for record in manifest[kind]:
        if record.get("expect", "ok") != "ok" or "names" not in record:
            continue
        packed = bool(record.get("het_pos"))
        flag_sets = [0x800 | 0x400, 0x800] if packed else [0x800]
        if len(record.get("offsets", [0])) > 1:
            flag_sets = [f | 0x20 for f in flag_sets]
        for flags in flag_sets:
            for name, md5 in zip(record["names"], record["md5s"]):
                if name in SKIPPED:
                    continue
                # The packed tables keep no locale or platform: there every name is found.
                if name in OTHER_LOCALE and not flags & 0x400:
                    expect_refused(record["file"], name, flags)
                else:
                    expect_md5(record["file"], name, md5, flags)

# The crafted sector and checksum tables.
for record in manifest["reads"]:
    if record.get("expect") == "bad_sectors":
        for name in record["names"]:
            if name.startswith("Bad\\"):
                expect_refused(record["file"], name)

# The nested setup archive: the entry itself, then the files inside it after the outer archive
# and the entry are closed.
by_name = {}
for record in manifest["archives"]:
    if record["file"].endswith("/at0.tvx"):
        by_name = dict(zip(record["names"], record["md5s"]))
for record in manifest["nested"]:
    expect_md5(record["file"], record["inner_name"], record["inner_md5"])
    for name in record["inner_names"]:
        if name in by_name and name != "(listfile)":
            expect_md5(record["file"], name, by_name[name], inner=record["inner_name"])

# Enumeration with `tvxtool ls`: the folders below a root, the refused flags and block order.
def ls(archive, enum, root=None):
    args = [TOOL, "ls", "--enum=%d" % enum, os.path.join(ROOT, archive)] + ([root] if root is not None else [])
    return subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)


for record in (manifest["enumeration"] if SHARD == 0 else []):  # the first run lists
    for enum, root, want in ((6, "sub\\", ["a.txt 2", "d 3", "end"]),
                             (7, "sub\\", ["a.txt 2", "d 3", "d\\b.txt 2", "d\\e 3", "d\\e\\c.txt 2", "end"])):
        r = ls(record["file"], enum, root)
        checked += 1
        if r.returncode != 0 or r.stdout.decode().splitlines() != want:
            failures.append("ls %d %s: exit %d, %r" % (enum, root, r.returncode, r.stdout.decode()))
    r = ls(record["file"], 1, "sub\\")
    checked += 1
    if r.returncode != 1 or b"(87)" not in r.stderr:
        failures.append("ls 1: exit %d, %r" % (r.returncode, r.stderr.decode()))
    r = ls(record["file"], 0x13)
    checked += 1
    got = [line.rsplit(" ", 1)[0] for line in r.stdout.decode().splitlines()[:-1]]
    want = [n for n in record["block_order"] if n != "mark\\gone.txt"]
    if r.returncode != 0 or [n for n in got if not n.startswith("(")] != want:
        failures.append("ls block order: %r, want %r" % (got, want))

if SHARD == 0:  # the first run adds a file through the write path and reads it back
    import shutil
    import tempfile
    with tempfile.TemporaryDirectory() as scratch:
        note = os.path.join(scratch, "note.txt")
        with open(note, "wb") as f:
            f.write(b"added by tvxtool\r\n")
        for fixture in ("v1", "compressed_tables", "v3"):
            copy = os.path.join(scratch, fixture + ".tvx")
            shutil.copy(os.path.join(ROOT, "archives", fixture + ".tvx"), copy)
            r = subprocess.run([TOOL, "add", copy, "Data\\note.txt", note], stderr=subprocess.PIPE, timeout=60)
            back = subprocess.run([TOOL, "cat", copy, "Data\\note.txt"], stdout=subprocess.PIPE, timeout=60)
            old = subprocess.run([TOOL, "cat", copy, "Readme.txt"], stdout=subprocess.PIPE, timeout=60)
            checked += 1
            if r.returncode != 0 or back.stdout != b"added by tvxtool\r\n" or old.returncode != 0:
                failures.append("add %s: exit %d, read %r; %s" % (fixture, r.returncode, back.stdout,
                                                                  r.stderr.decode(errors="replace").strip()))
        # Four changed bytes of the header claim a hash table the archive cannot hold: the open
        # fails with the table error (or the file is not found), never with a crash.
        for count in (b"\xf0\xff\xff\xff", b"\x00\x00\x00\x04"):
            damaged = os.path.join(scratch, "damaged.tvx")
            with open(os.path.join(ROOT, "archives", "v1.tvx"), "rb") as f:
                data = bytearray(f.read())
            data[0x18:0x1C] = count
            with open(damaged, "wb") as f:
                f.write(data)
            for flags, want in ((0x800, b"(2200)"), (0, b"(2)")):
                r = subprocess.run([TOOL, "cat", "--flags=%d" % flags, damaged, "Readme.txt"],
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
                checked += 1
                if r.returncode != 1 or want not in r.stderr:
                    failures.append("damaged count %r, flags %#x: exit %d, %r" % (count, flags, r.returncode,
                                                                                  r.stderr.decode(errors="replace")))

if SHARD == 0:  # the first run: paths as a shell user gives them, and what a refused read costs
    import time
    crafted = next(r for r in manifest["reads"] if r.get("expect") == "bad_sectors")
    archive_dir, archive_file = os.path.split(os.path.join(ROOT, crafted["file"]))
    # A relative ARCHIVE is found in the working directory.
    r = subprocess.run([TOOL, "list", archive_file], cwd=archive_dir, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=60)
    checked += 1
    if r.returncode != 0 or b"Bad\\bad_sum.bin" not in r.stdout:
        failures.append("list of a relative path: exit %d, %r" % (r.returncode, r.stderr.decode(errors="replace")))
    # A refused read names the cause the layers recorded, with its code.
    r = subprocess.run([TOOL, "cat", archive_file, "Bad\\bad_sum.bin"], cwd=archive_dir,
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    checked += 1
    said = r.stderr.decode(errors="replace")
    if r.returncode != 1 or "ZFileReadFile - Bad\\bad_sum.bin" not in said or "(0)" in said or \
            "fail to repair" not in said:
        failures.append("refused read: exit %d, %r" % (r.returncode, said))

    # A refused read costs about what a read costs: nothing on its way rests a tenth of a second.
    def quickest(args):
        best = None
        for _ in range(8):
            start = time.monotonic()
            subprocess.run(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
            spent = time.monotonic() - start
            best = spent if best is None else min(best, spent)
        return best
    if os.environ.get("TVXTOOL_TIMED", "1") == "1":
        refused = quickest([TOOL, "cat", os.path.join(archive_dir, archive_file), "Bad\\bad_sum.bin"])
        read = quickest([TOOL, "cat", os.path.join(archive_dir, archive_file), "(listfile)"])
        checked += 1
        if refused > read + 0.08:
            failures.append("a refused read took %.3f s, a read %.3f s" % (refused, read))

for failure in failures:
    print("FAIL", failure)
print("%d reads checked, %d failed" % (checked, len(failures)))
sys.exit(1 if failures or checked * SHARDS < 100 else 0)
