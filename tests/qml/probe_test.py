#!/usr/bin/env python3
"""ui-probe renders single components from JSON properties: the tree it dumps
and the pixels it writes show what a user and an assistive tool would see."""
import json
import os
import sys
import traceback

sys.dont_write_bytecode = True  # nothing written beside the sources
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from probe import close, find, over, render  # noqa: E402

PROBE = sys.argv[1]
DARK_BACKGROUND, LIGHT_BACKGROUND = (28, 28, 28, 255), (250, 250, 250, 255)
ACCENT_DARK, ACCENT_LIGHT = (96, 205, 255, 255), (0, 95, 184, 255)
CRITICAL_LIGHT = (196, 43, 28, 255)


def probe(component, properties, style=None, size=None):
    args = ["--component", component, "--properties", json.dumps(properties)]
    if style is not None:
        args += ["--ui-style", json.dumps(style)]
    if size:
        args += ["--size", size]
    return render(PROBE, args)


def check(condition, message):
    if not condition:
        raise AssertionError(message)


def meter_bar_fills_from_the_left_edge():
    # (fraction, right to left, fill x and width, a pixel inside the fill, one outside)
    for fraction, rtl, fill, inside, outside in [
        (0.5, False, (0, 150), 75, 225),
        (0.25, True, (0, 75), 20, 280),
        (0.001, False, (0, 6), 3, 150),
        (-0.5, False, (0, 0), None, 150),
    ]:
        r = probe("MeterBar", {"fraction": fraction, "width": 300, "height": 8},
                  {"color_scheme": 1, "right_to_left": rtl})
        bar = r.tree
        check(bar["type"] == "MeterBar" and (bar["width"], bar["height"]) == (300, 8), f"bar: {bar}")
        f = bar["children"][0]
        check((f["x"], f["width"]) == fill, f"{fraction}, rtl {rtl}: fill {f}")
        if inside is not None:
            check(close(r.pixel(inside, 4), ACCENT_DARK), f"{fraction}: fill pixel {r.pixel(inside, 4)}")
        track = over((255, 255, 255, 31), DARK_BACKGROUND)
        check(close(r.pixel(outside, 4), track), f"{fraction}: track pixel {r.pixel(outside, 4)}, not {track}")


def settings_button_speaks_its_name():
    for properties, name in [({"accessible_name": "Settings"}, "Settings"), ({"accessible_name": "الإعدادات"}, "الإعدادات")]:
        r = probe("SettingsButton", properties, size="32x32")
        check((r.tree["role"], r.tree["accessible_name"]) == ("Button", name), f"button: {r.tree}")
        gear = find(r.tree, type="Shape")
        check((gear["x"], gear["y"], gear["width"], gear["height"]) == (6, 6, 20, 20), f"gear: {gear}")
        # The gear's stroke is drawn; the corner outside it shows the window.
        stroked = [p for _, _, p in r.pixels_in(gear) if not close(p, LIGHT_BACKGROUND, 8)]
        check(len(stroked) > 20, f"gear pixels drawn: {len(stroked)}")
        check(close(r.pixel(1, 1), LIGHT_BACKGROUND), f"corner: {r.pixel(1, 1)}")


def verdict_line_shows_the_plan():
    r = probe("DiskVerdictLine", {"plan": {"reason_text": "", "fits": False, "missing_text": "3 MB"}, "width": 400,
                                  "insufficient_text": "Insufficient disk space. {} more is required."},
              {"color_scheme": 2})
    text = "Insufficient disk space. 3 MB more is required."
    check((r.tree["text"], r.tree["role"], r.tree["accessible_name"]) == (text, "StaticText", text),
          f"verdict: {r.tree}")
    red = [x for x, _, p in r.pixels_in(r.tree) if close(p, CRITICAL_LIGHT, 6)]
    check(len(red) > 30, f"critical pixels: {len(red)}")


def path_box_keeps_the_name_in_view():
    path = "/home/ana/Downloads/photos of the summer/archive.zip"
    for width, overflowing in [(600, False), (200, True)]:
        r = probe("PathBox", {"path": path, "width": width, "height": 32}, {"color_scheme": 1})
        label = find(r.tree, type="Text")
        viewport = find(r.tree, type="Item")
        check(label["text"] == path and label["accessible_name"] == path, f"label: {label}")
        check(viewport["x"] == (20 if overflowing else 8), f"{width}: viewport {viewport}")
        if overflowing:
            # The end of the path meets the end of the viewport.
            end = label["x"] + label["width"]
            check(abs(end - (viewport["x"] + viewport["width"])) < 0.01, f"{width}: text ends at {end}")
        else:
            check(label["x"] == 8, f"{width}: text at {label['x']}")


def tab_button_is_a_selected_list_item():
    r = probe("TabButton", {"text": "General", "selected": True, "width": 176, "height": 32}, {"color_scheme": 2})
    check((r.tree["role"], r.tree["accessible_name"]) == ("ListItem", "General"), f"tab: {r.tree}")
    title = find(r.tree, type="Text")
    check((title["role"], title["accessible_name"]) == ("StaticText", "General"), f"title: {title}")
    check(close(r.pixel(1, 16), ACCENT_LIGHT), f"bar: {r.pixel(1, 16)}")
    check(close(r.pixel(100, 4), over((0, 0, 0, 20), LIGHT_BACKGROUND)), f"selected wash: {r.pixel(100, 4)}")


def two_part_sentence_lists_present_lines_only():
    status = {"message": "Extraction failed", "state": 7, "failure_detail": "Disk full", "damaged_note": ""}
    r = probe("TwoPartSentence", {"status": status, "width": 400})
    # Its lines are Text items of its own inline kind.
    texts = [n for n in r.tree["children"] if n["type"] in ("Text", "Line")]
    shown = [(n["text"], n["visible"]) for n in texts if n["visible"]]
    check(shown == [("Extraction failed", True), ("Disk full", True)], f"shown: {shown}")
    check(len(texts) == 7, f"the sentence and six lines beside the list: {len(texts)}")
    # The line of a failed batch's archives that passed, absent here, takes no room.
    detail = texts[2]
    check(detail["y"] == texts[0]["y"] + texts[0]["height"] + 4, f"detail right under the sentence: {detail}")


def bad_input_is_refused():
    import subprocess
    for args in [["--component", "MeterBar", "--properties", "[1]"], ["--component", "NoSuchThing"],
                 ["--properties", "{}"], ["--component", "MeterBar", "--size", "wide"],
                 # A record's field misspelt, or of the wrong kind
                 ["--component", "DiskVerdictLine", "--properties", '{"plan": {"fitz": true}}'],
                 ["--component", "DiskVerdictLine", "--properties", '{"plan": {"fits": "yes"}}'],
                 ["--component", "PackView", "--properties", '{"pack_display": {"keep_plan": {"known": 1.5}}}']]:
        done = subprocess.run([PROBE, *args], capture_output=True, text=True)
        check(done.returncode == 1 and done.stderr.startswith("ui-probe: "), f"{args}: {done.returncode} {done.stderr}")


CASES = [meter_bar_fills_from_the_left_edge, settings_button_speaks_its_name, verdict_line_shows_the_plan,
         path_box_keeps_the_name_in_view, tab_button_is_a_selected_list_item,
         two_part_sentence_lists_present_lines_only, bad_input_is_refused]

failed = 0
for case in CASES:
    try:
        case()
        print(f"PASS {case.__name__}")
    except Exception:
        failed += 1
        print(f"FAIL {case.__name__}\n{traceback.format_exc()}")
sys.exit(1 if failed else 0)
