#!/usr/bin/python3
"""Writes VelmoraReg.ttf, the setup's embedded font: DejaVu Sans (Debian's fonts-dejavu-core) with
its family renamed to "Velmora". The font's licence (LICENSE-DejaVu.txt beside this script) allows
modified copies under a name without "Bitstream" or "Vera".

Run by hand when the font is to be regenerated (needs python3-fonttools); the result is committed:
    resources/fonts/make_velmora.py [source.ttf] [output.ttf]
"""
import sys

from fontTools.ttLib import TTFont

SOURCE = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"
FAMILY = "Velmora"


def main():
    source = sys.argv[1] if len(sys.argv) > 1 else SOURCE
    output = sys.argv[2] if len(sys.argv) > 2 else __file__.rsplit("/", 1)[0] + "/VelmoraReg.ttf"
    font = TTFont(source, recalcTimestamp=False)
    names = font["name"]
    for record in names.names:
        text = record.toUnicode()
        if record.nameID in (1, 16):
            text = FAMILY
        elif record.nameID == 3:
            text = FAMILY + " Regular"
        elif record.nameID == 4:
            text = FAMILY
        elif record.nameID == 6:
            text = FAMILY + "-Regular"
        else:
            continue
        record.string = text
    # One family name only: no typographic family that could differ from it.
    names.names = [r for r in names.names if r.nameID not in (16, 17)]
    font.save(output, reorderTables=True)


if __name__ == "__main__":
    main()
