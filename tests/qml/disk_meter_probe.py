#!/usr/bin/env python3
"""Renders the disk panel (DiskMeter) at its 260 px in dark and light, in
English and in Arabic (right to left, texts from the Arabic language file),
into ARTEFACTS/disk-meter-*.png, kept for a reviewer, and checks known
pixels: the panel is drawn in its appearance, the verdict and the heading
stand at the reading start, and the meter bar fills from its left edge in
either language."""
import json
import os
import sys
import traceback

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from probe import close, find, nodes, over, render  # noqa: E402

PROBE, TRANSLATIONS, ARTEFACTS = sys.argv[1:4]
os.makedirs(ARTEFACTS, exist_ok=True)

DARK = {"background": (28, 28, 28, 255), "critical": (255, 153, 164, 255), "ink": (255, 255, 255), "track": 31}
LIGHT = {"background": (250, 250, 250, 255), "critical": (196, 43, 28, 255), "ink": (0, 0, 0), "track": 20}
# A plan that does not fit, with notes: the fill takes 40 % of the bar.
PLAN = {"known": True, "fits": False, "available_text": "3.0 GB", "in_place_text": "2.5 GB", "standard_text": "-",
        "reserve_text": "2.0 GB", "after_text": "-", "missing_text": "1.5 GB", "fill": 0.4, "other_drive": True,
        "big_file_text": "4.2 GB", "big_file_parts": 3, "whole_archive": True}


def table_texts(path):
    """The texts of a language file by key, a counted one as its forms: as a window gives them."""
    texts, key, counted = {}, None, False
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if not line.strip() or line.startswith("#") or line.startswith("lang "):
                continue
            if line.startswith("@"):
                words = line[1:].split()
                key, counted = words[0], len(words) == 2
                if counted:
                    texts[key] = []
            elif counted:
                texts[key].append(line)
            elif key is not None:
                texts[key] = line
                key = None
    return texts


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def check_meter(r, c, rtl):
    meter = r.tree
    check((r.width, r.height) == (260, 440), f"frame {r.width} x {r.height}")
    check(close(r.pixel(2, 2), c["background"]), f"background {r.pixel(2, 2)}")

    bar = find(meter, type="MeterBar")
    check((bar["x"], bar["width"], bar["height"]) == (16, 228, 6), f"bar {bar}")
    fill = bar["children"][0]
    check((fill["x"], round(fill["width"], 1)) == (16, 91.2), f"fill {fill}")
    y = bar["y"] + 3
    track = over(c["ink"] + (c["track"],), c["background"])
    # The fill from the bar's left edge, the track to its right, in either language.
    for x in (16 + 4, 16 + 45, 16 + 86):
        check(close(r.pixel(x, y), c["critical"], 4), f"fill at {x}: {r.pixel(x, y)}")
    for x in (16 + 100, 16 + 224):
        check(close(r.pixel(x, y), track, 4), f"track at {x}: {r.pixel(x, y)} not {track}")

    # The verdict in the critical colour, at the reading start.
    verdict = find(meter, type="DiskVerdictLine")
    red = [x for x, _, p in r.pixels_in(verdict) if close(p, c["critical"], 8)]
    check(len(red) > 30, f"critical verdict pixels: {len(red)}")
    first_line_ends = [x for x, yy, p in r.pixels_in(verdict)
                       if yy < verdict["y"] + 12 and close(p, c["critical"], 8)]
    edge = max(first_line_ends) if rtl else min(first_line_ends)
    check(edge > 200 if rtl else edge < 60, f"verdict starts at {edge}")

    # "Not enough" in the critical colour at the reading end of the fifth row.
    rows = [n for n in nodes(meter) if n.get("type") == "AmountRow"]
    check(len(rows) == 5 and all((n["x"], n["width"]) == (16, 228) for n in rows), f"rows {rows}")
    last = rows[4]
    reds = [x for x, _, p in r.pixels_in(last) if close(p, c["critical"], 8)]
    check(reds and (max(reds) < 130 if rtl else min(reds) > 130), f"'Not enough' pixels {reds[:3]}...")


VARIANTS = [
    ("dark-en", {"color_scheme": 1}, DARK, False),
    ("light-en", {"color_scheme": 2}, LIGHT, False),
    ("dark-ar", {"color_scheme": 1, "right_to_left": True, "language": 1}, DARK, True),
    ("light-ar", {"color_scheme": 2, "right_to_left": True, "language": 1}, LIGHT, True),
]


def main():
    english = table_texts(os.path.join(TRANSLATIONS, "en.txt"))
    arabic = table_texts(os.path.join(TRANSLATIONS, "ar.txt"))
    failures = 0
    for name, style, colours, rtl in VARIANTS:
        png = os.path.join(ARTEFACTS, f"disk-meter-{name}.png")
        properties = {"plan": PLAN, "width": 260, "height": 440, "texts": arabic if rtl else english}
        try:
            r = render(PROBE, ["--component", "DiskMeter", "--properties", json.dumps(properties),
                               "--ui-style", json.dumps(style), "--size", "260x440"], png=png)
            check_meter(r, colours, rtl)
            print(f"ok   {name}: {png}")
        except Exception:
            failures += 1
            print(f"FAIL {name}")
            traceback.print_exc()
    print(f"{4 - failures} passed, {failures} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
