#!/usr/bin/env python3
"""Tests of strings_tool.py against the shipped source: strings_tool_test.py SOURCE.json"""
import copy
import json
import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import strings_tool  # noqa: E402

SOURCE = None


class StringsToolTest(unittest.TestCase):
    def setUp(self):
        with open(SOURCE, encoding="utf-8") as f:
            self.text = f.read()
        self.doc = json.loads(self.text)

    def test_dump_of_the_build_reproduces_the_source(self):
        self.assertEqual(strings_tool.canonical(strings_tool.dump(strings_tool.build(self.doc))), self.text)

    def test_two_builds_give_identical_bytes(self):
        self.assertEqual(strings_tool.build(self.doc), strings_tool.build(json.loads(self.text)))

    def test_header_of_the_shipped_table(self):
        blob = strings_tool.build(self.doc)
        self.assertEqual(blob[:4], b"Str\0")
        version, langids, names, fonts, keys, locales, aliases = struct.unpack_from("<IIIIIHH", blob, 4)
        self.assertEqual((version, keys, locales, aliases), (1, 37, 15, 3))
        ids = blob[langids:names].split(b"\0")[:-1]
        self.assertEqual(len(ids), 17)
        self.assertEqual(len(blob) % 4, 0)

    def test_boundaries_are_of_the_file_whatever_the_key_count(self):
        # An odd key count leaves the key-name offsets ending off a 4-byte boundary.
        for extra in (0, 1, 2, 3):
            doc = copy.deepcopy(self.doc)
            for i in range(extra):
                doc["keys"].append("Zz_Extra%d" % i)
                for loc in doc["locales"]:
                    loc["values"]["Zz_Extra%d" % i] = "x" * (i + 1)
            blob = strings_tool.build(doc)
            self.assertEqual(len(blob) % 4, 0, extra)
            count = struct.unpack_from("<H", blob, 0x18)[0]
            tables = [struct.unpack_from("<I", blob, 0x1C + 16 * i)[0] for i in range(count)]
            self.assertEqual([t % 4 for t in tables], [0] * count, extra)
            self.assertEqual(strings_tool.dump(blob)["keys"], doc["keys"])

    def test_translation_that_loses_a_conversion_is_refused(self):
        cases = [
            ("deDE", "Installing_App", "Wird installiert... (%d)"),        # lost "%%"
            ("frFR", "Install_Space_Requirements", "%s requis"),           # one "%s" short
            ("jaJP", "Btn_Close", "閉じる %s"),                             # one too many
            ("ruRU", "Installing_App", "Установка... (%s%%)"),            # another conversion
            ("enUS", "Btn_Close", "50% off"),                             # a '%' starting nothing
        ]
        for code, key, text in cases:
            doc = copy.deepcopy(self.doc)
            next(l for l in doc["locales"] if l["code"] == code)["values"][key] = text
            with self.assertRaises(strings_tool.SourceError, msg=(code, key)):
                strings_tool.build(doc)

    def test_locale_without_a_key_is_refused(self):
        doc = copy.deepcopy(self.doc)
        del doc["locales"][3]["values"]["Btn_Close"]
        with self.assertRaises(strings_tool.SourceError):
            strings_tool.build(doc)


if __name__ == "__main__":
    SOURCE = sys.argv.pop(1)
    unittest.main()
