#!/usr/bin/env python3
"""Renders the component gallery in dark, light and Arabic (right to left)
into ARTEFACTS/gallery-*.png, kept for a reviewer, and checks the pixels of
known items: the page is drawn, colours follow the scheme, and the page's
parts stand on the reading side."""
import json
import os
import sys
import traceback

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from probe import close, find, over, render  # noqa: E402

PROBE, SOURCES, ARTEFACTS = sys.argv[1:4]
os.makedirs(ARTEFACTS, exist_ok=True)

DARK = {"background": (28, 28, 28, 255), "accent": (96, 205, 255, 255), "critical": (255, 153, 164, 255),
        "success": (108, 203, 95, 255), "white_or_black": (255, 255, 255), "track": 31, "separator": 31,
        "field": (255, 255, 255, 15), "field_border": (255, 255, 255, 31), "selected": 31}
LIGHT = {"background": (250, 250, 250, 255), "accent": (0, 95, 184, 255), "critical": (196, 43, 28, 255),
         "success": (15, 123, 15, 255), "white_or_black": (0, 0, 0), "track": 20, "separator": 26,
         "field": (255, 255, 255, 255), "field_border": (0, 0, 0, 36), "selected": 20}
VARIANTS = [
    ("dark", {"color_scheme": 1}, None, DARK, False),
    ("light", {"color_scheme": 2}, None, LIGHT, False),
    ("arabic", {"color_scheme": 2, "right_to_left": True}, os.path.join(SOURCES, "gallery-ar.json"), LIGHT, True),
]


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def wash(c, alpha):
    return over(c["white_or_black"] + (alpha,), c["background"])


def pixels_like(r, node, colour, tolerance=6):
    return [(x, y) for x, y, p in r.pixels_in(node) if close(p, colour, tolerance)]


def check_page(r, c, rtl):
    page = r.tree
    check((r.width, r.height) == (page["width"], page["height"]) == (720, 760), f"frame {r.width} x {r.height}")
    check(close(r.pixel(3, 3), c["background"]), f"background {r.pixel(3, 3)}")
    colours = {r.pixel(x, y) for y in range(0, r.height, 3) for x in range(0, r.width, 3)}
    check(len(colours) > 50, f"a blank page: {len(colours)} colours")

    def at(node, offset_from_start, y=None):
        """A pixel `offset_from_start` into the node from its reading start."""
        x = node["x"] + node["width"] - 1 - offset_from_start if rtl else node["x"] + offset_from_start
        return r.pixel(x, node["y"] + node["height"] / 2 if y is None else node["y"] + y)

    def from_left(node, offset):
        return r.pixel(node["x"] + offset, node["y"] + node["height"] / 2)

    # Meter bars fill from their left edge in either reading direction; the rest is the track.
    track = wash(c, c["track"])
    quarter = find(page, name="meter_quarter")
    check(close(from_left(quarter, 37), c["accent"]), f"quarter filled: {from_left(quarter, 37)}")
    check(close(from_left(quarter, 262), track), f"quarter's track: {from_left(quarter, 262)} not {track}")
    sliver = find(page, name="meter_sliver")
    check(close(from_left(sliver, 3), c["accent"]), f"a sliver shows six pixels: {from_left(sliver, 3)}")
    check(close(from_left(sliver, 12), track), f"and no more: {from_left(sliver, 12)}")
    warning = find(page, name="meter_warning")
    check(close(from_left(warning, 200), c["critical"]), f"warning fill: {from_left(warning, 200)}")

    line = find(page, name="separator")
    check(close(r.centre(line), wash(c, c["separator"])), f"separator {r.centre(line)}")

    # Verdicts: green, red, neither while pending; the text stands at the reading start.
    fits = find(page, name="verdict_fits")
    green = pixels_like(r, fits, c["success"])
    check(len(green) > 30, f"green verdict pixels: {len(green)}")
    mean_x = sum(x for x, _ in green) / len(green)
    middle = fits["x"] + fits["width"] / 2
    check(mean_x > middle if rtl else mean_x < middle, f"verdict text at {mean_x:.0f}, line middle {middle}")
    short = find(page, name="verdict_short")
    check(len(pixels_like(r, short, c["critical"])) > 30, "red verdict")
    pending = find(page, name="verdict_pending")
    check(not pixels_like(r, pending, c["critical"], 20), "a pending verdict is not red")

    # The overflowing path box: its background and border, and the band at
    # the left that holds the "…" in every language (paths read left to right).
    box = find(page, name="path_long")
    check(close(r.pixel(box["x"], box["y"] + 16), over(c["field_border"], c["background"]), 3),
          f"path box border {r.pixel(box['x'], box['y'] + 16)}")
    field = over(c["field"], c["background"])
    for offset in (2, 6):
        band = r.pixel(box["x"] + offset, box["y"] + 16)
        check(close(band, field), f"path box band at {offset}: {band}")
    viewport = find(box, type="Item")
    check(viewport["x"] - box["x"] == 20, f"path viewport {viewport}")
    marker = find(box, text="\u2026")
    check(marker["x"] - box["x"] == 8 and marker["visible"], f"path marker {marker}")
    ink = [p for _, _, p in r.pixels_in(marker) if not close(p, field, 40)]
    check(len(ink) >= 3, f"the marker is drawn: {len(ink)} pixels")
    short = find(page, name="path_short")
    check(not find(short, text="\u2026")["visible"], "a path that fits has no marker")

    # The selected tab: its wash and the accent bar at the reading start.
    tab = find(page, name="tab_0")
    check(close(at(tab, 1), c["accent"]), f"tab bar {at(tab, 1)}")
    check(close(at(tab, 100, 4), wash(c, c["selected"])), f"selected tab {at(tab, 100, 4)}")
    resting = find(page, name="tab_1")
    check(close(at(resting, 100, 4), c["background"]), f"resting tab {at(resting, 100, 4)}")
    title = find(tab, type="Text")
    check(title["role"] == "StaticText" and title["accessible_name"] == title["text"] != "", f"tab title {title}")

    # The busy line's spinner stands at the reading start and is drawn.
    busy = find(page, name="busy")
    spinner, label = busy["children"][0], busy["children"][1]
    check(spinner["x"] > label["x"] if rtl else spinner["x"] < label["x"], f"spinner {spinner}, text {label}")
    check(any(not close(p, c["background"], 10) for _, _, p in r.pixels_in(spinner)), "the spinner is drawn")

    gear = find(find(page, name="settings"), type="Shape")
    check(len([p for _, _, p in r.pixels_in(gear) if not close(p, c["background"], 10)]) > 20, "the gear is drawn")

    sentence = find(page, name="sentence")
    check(len(pixels_like(r, sentence, c["critical"])) > 10, "a failed run's sentence is red")


failed = 0
for name, style, texts, colours, rtl in VARIANTS:
    png = os.path.join(ARTEFACTS, f"gallery-{name}.png")
    args = ["--file", os.path.join(SOURCES, "Gallery.qml"), "--ui-style", json.dumps(style)]
    if texts:
        args += ["--properties", "@" + texts]
    try:
        if os.path.exists(png):
            os.remove(png)
        check_page(render(PROBE, args, png=png), colours, rtl)
        print(f"PASS {name}: {png}")
    except Exception:
        failed += 1
        print(f"FAIL {name}\n{traceback.format_exc()}")
sys.exit(1 if failed else 0)
