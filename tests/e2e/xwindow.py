#!/usr/bin/env python3
"""What the whole-window checks do that the X tools do not (see xwindow.bash).

  xwindow.py png RAW WIDTH HEIGHT OUT       writes the 8-bit RGB dump RAW as a PNG
  xwindow.py pixel RAW WIDTH X Y [X Y...]   prints "r,g,b" of each pixel, on one line
  xwindow.py rows RAW WIDTH X R,G,B         prints the y of each pixel of colour R,G,B in column X, on one line
  xwindow.py region RAW WIDTH X0 Y0 X1 Y1   prints "r,g,b" of the region's commonest colour
  xwindow.py ink RAW WIDTH X0 Y0 X1 Y1      the commonest colour after that one (a text's, over its background)
  xwindow.py bbox RAW WIDTH X0 Y0 X1 Y1 KIND   "x0 y0 x1 y1" of the region's pixels of KIND
                                            (ink: far from the commonest colour; drawn: any other than it;
                                            dark; white; accent: blue; red), or "none"
  xwindow.py count RAW WIDTH X0 Y0 X1 Y1 KIND  how many of the region's pixels are of KIND
  xwindow.py same RAW RAW WIDTH X0 Y0 X1 Y1 [ink]  ends with 0 when the two dumps have the same pixels there
                                            (with ink: their ink at the same places, whatever its ground, but
                                            for a tenth of its pixels, which smoothing over another ground may
                                            move), else 1
  xwindow.py likeness RAW WIDTH X0 Y0 X1 Y1 PNG...  for each PNG (an RGBA render, ui-probe's), how alike
                                            its ink and the region's last line of ink are: 0 to 1
  xwindow.py likeness-last RAW WIDTH X0 Y0 X1 Y1 PNG...  the same against each render's last line of
                                            ink: a wrapped text rendered at the window's width
  xwindow.py likeness-label RAW WIDTH X0 Y0 X1 Y1 PNG...  the same for a button's label: all the region's
                                            ink, each pixel against its own row's commonest colour
  xwindow.py likeness-lines RAW WIDTH X0 Y0 X1 Y1 PNG...  each render's whole ink against the region's
                                            last lines of ink, as many as the render has: a wrapped
                                            text rendered as the window lays it out, every line of it
  xwindow.py buttons RAW WIDTH HEIGHT       "x0,y0,x1,y1,label_width,in|out" of each push button in the
                                            picture's lower two thirds, light or dark, one a line, line
                                            by line from the left
  xwindow.py drop [--move] WINDOW X Y URI...  drags the URIs onto WINDOW at (X, Y) as an XDND source;
                                            --move proposes a move, copy offered besides, as a file
                                            manager's drag that deletes its files after a move
  xwindow.py hold [--move] WINDOW X Y URI...  the same drag, held over the point once the target
                                            answered until a line comes on standard input
  xwindow.py contrast RAW WIDTH X Y X0 Y0 X1 Y1  the highest WCAG contrast ratio (1 to 21) of the region's
                                            pixels against pixel (X, Y): an edge or a mark against its ground
  xwindow.py close WINDOW                   asks WINDOW to close, as a window manager's close button does

`drop` acts as a file manager does: it offers text/uri-list, moves over the
point, and sends the drop only when the target's XdndStatus accepts; it
prints "status accepted ACTION" or "status declined", then "finished
accepted ACTION", "finished declined" or "left" (no drop sent), ACTION
being the action the target answered ("copy", "move", "link", "none" or
the atom's name), and "asked text/uri-list" for each time the target read
the data. `hold` prints "held" after the status
and waits for its line before it drops (or leaves). It ends with 1 when the target does not
answer within ten seconds.
"""

import os
import select
import struct
import sys
import time
import zlib
from collections import Counter

# ui-probe's PNGs are read as the QML checks read them.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "qml"))
from probe import read_png  # noqa: E402


def read_raw(path, width):
    data = open(path, "rb").read()
    if width <= 0 or len(data) % (width * 3):
        sys.exit(f"{path}: {len(data)} bytes are no {width} pixels wide picture")
    return data


def pixel(data, width, x, y):
    at = (y * width + x) * 3
    return tuple(data[at:at + 3])


def write_png(data, width, height, out):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    rows = b"".join(b"\0" + data[y * width * 3:(y + 1) * width * 3] for y in range(height))
    with open(out, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(rows, 6)))
        f.write(chunk(b"IEND", b""))


def ink_shape(points):
    """The points moved to their box's corner: a text's shape wherever it stands."""
    if not points:
        return set()
    left, top = min(x for x, _ in points), min(y for _, y in points)
    return {(x - left, y - top) for x, y in points}


def last_line(points):
    # The points of the lowest run of rows with ink.
    rows = {y for _, y in points}
    bottom = top = max(rows) if rows else 0
    while top - 1 in rows:
        top -= 1
    return {(x, y) for x, y in points if top <= y <= bottom}


def line_runs(points):
    # The runs of rows with ink, from the top: a text's lines.
    runs = []
    for y in sorted({y for _, y in points}):
        if runs and runs[-1][1] == y - 1:
            runs[-1][1] = y
        else:
            runs.append([y, y])
    return runs


def last_lines(points, count):
    # The points of the lowest `count` lines (all of them when there are fewer).
    runs = line_runs(points)
    top = runs[-min(count, len(runs))][0] if runs and count > 0 else 0
    return {(x, y) for x, y in points if y >= top}


def likeness(data, width, box, renders, mode=""):
    # The last line of ink in the box, against each render's ink (or, for a
    # render of a wrapped text, its last line too; or, with "lines", the box's
    # last lines, as many as the render has, against all of it): shared pixels
    # over all of them, so a text longer or shorter than the line scores low.
    # A label's ("label") ground is a button's fill, whose shade runs down its
    # rows: all its ink counts.
    x0, y0, x1, y1 = box
    inked = lambda p, g: sum(abs(a - b) for a, b in zip(p, g)) > 60
    if mode == "label":
        points = []
        for y in range(y0, y1):
            row = [pixel(data, width, x, y) for x in range(x0, x1)]
            ground = Counter(row).most_common(1)[0][0]
            points += [(x0 + i, y) for i, p in enumerate(row) if inked(p, ground)]
    else:
        ground = pixel(data, width, x0, y0)
        points = [(x, y) for y in range(y0, y1) for x in range(x0, x1) if inked(pixel(data, width, x, y), ground)]
    for path in renders:
        w, h, rgba = read_png(path)
        at = lambda x, y: tuple(rgba[y][4 * x:4 * x + 3])
        drawn = {(x, y) for y in range(h) for x in range(w) if inked(at(x, y), at(0, 0))}
        if mode == "lines":
            line = ink_shape(last_lines(points, len(line_runs(drawn))))
            shape = ink_shape(drawn)
        elif mode == "label":
            line = ink_shape(points)
            shape = ink_shape(drawn)
        else:
            line = ink_shape(last_line(points))
            shape = ink_shape(last_line(drawn) if mode == "last" else drawn)
        print("%.3f" % (len(shape & line) / max(1, len(shape | line))))
    return 0


def buttons(data, w, h):
    # A button is told by its frame: two upright edges of about the same
    # height (24 px or more of pixels far from the ground, which no letter
    # is; a dark look rounds their corners a pixel apart), or one face far
    # from the ground all across (a dark look's highlighted button); the label
    # is the ink between them, darker than a light face or lighter than a dark
    # one. It is "in" when its frame stays 4 px inside the window, and a
    # button cut by the window's edge has no frame to find.
    px = lambda x, y: data[(y * w + x) * 3:(y * w + x) * 3 + 3]
    ground = px(w - 2, h - 2)
    edge = lambda x, y: sum(abs(a - b) for a, b in zip(px(x, y), ground)) > 100
    near = lambda a, b: abs(a[0] - b[0]) <= 2 and abs(a[1] - b[1]) <= 2
    runs = []
    for x in range(w):
        y = h // 3
        while y < h:
            if not edge(x, y):
                y += 1
                continue
            top = y
            while y < h and edge(x, y):
                y += 1
            if 24 <= y - top <= 48:
                runs.append((x, top, y - 1))
    # Runs side by side of about the same height are one block: an edge, or a face.
    blocks = []
    for x, top, bottom in runs:
        for b in blocks:
            if b[1] == x - 1 and near((b[2], b[3]), (top, bottom)):
                b[1] = x
                break
        else:
            blocks.append([x, x, top, bottom])
    found = []
    edges = sorted((b for b in blocks if b[1] - b[0] < 4), key=lambda b: b[0])
    while edges:
        left = edges.pop(0)
        right = next((e for e in edges if near((e[2], e[3]), (left[2], left[3]))), None)
        if right is None:
            continue
        edges.remove(right)
        found.append((left[0], min(left[2], right[2]), right[1], max(left[3], right[3]), False))
    found += [(b[0], b[2], b[1], b[3], True) for b in blocks if b[1] - b[0] >= 4]
    # Line by line, each from the left.
    rows = []
    for f in sorted(found, key=lambda f: f[1]):
        if rows and f[1] - rows[-1][0][1] <= 4:
            rows[-1].append(f)
        else:
            rows.append([f])
    for x0, top, x1, bottom, whole in [f for row in rows for f in sorted(row)]:
        # The face inside the frame's lines, whose colour may run down the button.
        inner = [px(x, y) for y in range(top + 2, bottom - 1) for x in range(x0 + 2, x1 - 1)]
        if not inner:
            continue
        face = Counter(inner).most_common(1)[0][0]
        # A face all across is a button only inside a frame of its own (a list's chosen row has none).
        if whole and sum(abs(a - b) for a, b in zip(px(x0, (top + bottom) // 2), face)) <= 60:
            continue
        ink = (lambda p: max(p) < 150) if max(face) >= 150 else (lambda p: min(p) > 150)
        label = [x for y in range(top, bottom + 1) for x in range(x0 + 2, x1 - 1) if ink(px(x, y))]
        if not label:
            continue
        width = max(label) - min(label) + 1
        inside = x0 >= 4 and top >= 4 and x1 <= w - 5 and bottom <= h - 5
        print("%d,%d,%d,%d,%d,%s" % (x0, top, x1, bottom, width, "in" if inside else "out"))
    return 0


def close(window_id):
    from Xlib import display, protocol

    d = display.Display()
    target = d.create_resource_object("window", window_id)
    protocols, delete = d.intern_atom("WM_PROTOCOLS"), d.intern_atom("WM_DELETE_WINDOW")
    message = protocol.event.ClientMessage(window=target, client_type=protocols, data=(32, [delete, 0, 0, 0, 0]))
    target.send_event(message)
    d.flush()
    return 0


def luminance(colour):
    linear = [c / 255 / 12.92 if c <= 10 else ((c / 255 + 0.055) / 1.055) ** 2.4 for c in colour]
    return 0.2126 * linear[0] + 0.7152 * linear[1] + 0.0722 * linear[2]


def contrast(a, b):
    light, dark = sorted((luminance(a), luminance(b)), reverse=True)
    return (light + 0.05) / (dark + 0.05)


def drop(window_id, x, y, uris, hold=False, move=False):
    from Xlib import X, Xatom, display, protocol

    d = display.Display()
    atom = lambda name: d.intern_atom(name)
    uri_list = atom("text/uri-list")
    xdnd = {name: atom(name) for name in ("XdndAware", "XdndSelection", "XdndEnter", "XdndPosition", "XdndStatus",
                                          "XdndLeave", "XdndDrop", "XdndFinished", "XdndActionCopy",
                                          "XdndActionMove", "XdndActionList")}
    root = d.screen().root
    target = d.create_resource_object("window", window_id)
    aware = target.get_full_property(xdnd["XdndAware"], Xatom.ATOM)
    if not aware:
        print("target not XDND aware")
        return 1
    version = min(5, aware.value[0])
    source = root.create_window(0, 0, 1, 1, 0, X.CopyFromParent)
    source.set_selection_owner(xdnd["XdndSelection"], X.CurrentTime)
    proposed = xdnd["XdndActionMove"] if move else xdnd["XdndActionCopy"]
    if move:
        # The actions the source can take besides the one proposed.
        source.change_property(xdnd["XdndActionList"], Xatom.ATOM, 32,
                               [xdnd["XdndActionMove"], xdnd["XdndActionCopy"]])
    payload = "".join(u + "\r\n" for u in uris).encode()
    at = target.translate_coords(root, x, y)
    point = ((x - at.x) << 16) | (y - at.y)

    def send(kind, *values):
        values = list(values) + [0] * (4 - len(values))
        message = protocol.event.ClientMessage(window=target, client_type=xdnd[kind],
                                               data=(32, [source.id] + values))
        target.send_event(message)
        d.flush()

    def answer(request):
        # The data the target asks for: the list itself, or which types there are.
        prop = request.property or request.target
        if request.target == uri_list:
            print("asked text/uri-list", flush=True)
            request.requestor.change_property(prop, uri_list, 8, payload)
        elif request.target == atom("TARGETS"):
            request.requestor.change_property(prop, Xatom.ATOM, 32, [uri_list])
        else:
            prop = X.NONE
        notify = protocol.event.SelectionNotify(time=request.time, requestor=request.requestor,
                                                selection=request.selection, target=request.target, property=prop)
        request.requestor.send_event(notify)
        d.flush()

    def wait_for(kind):
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            while d.pending_events():
                event = d.next_event()
                if event.type == X.SelectionRequest:
                    answer(event)
                elif event.type == X.ClientMessage and event.client_type == xdnd[kind]:
                    return event.data[1]
            select.select([d.fileno()], [], [], 0.1)
        return None

    send("XdndEnter", version << 24, uri_list)
    def action(value):
        if value == X.NONE:
            return "none"
        name = d.get_atom_name(value)
        return name[len("XdndAction"):].lower() if name.startswith("XdndAction") else name

    send("XdndPosition", 0, point, X.CurrentTime, proposed)
    status = wait_for("XdndStatus")
    if status is None:
        print("no status")
        return 1
    # The status: its flags, then the action taken on a drop (XDND's fifth long).
    accepted = bool(status[1] & 1)
    print("status " + ("accepted " + action(status[4]) if accepted else "declined"), flush=True)
    if hold:
        # The drag stays over the point: the target still asks for the data meanwhile.
        print("held", flush=True)
        while not select.select([sys.stdin], [], [], 0.1)[0]:
            while d.pending_events():
                event = d.next_event()
                if event.type == X.SelectionRequest:
                    answer(event)
        sys.stdin.readline()
    if not accepted:
        send("XdndLeave")
        print("left")
        return 0
    send("XdndDrop", 0, X.CurrentTime)
    finished = wait_for("XdndFinished")
    if finished is None:
        print("no finished")
        return 1
    # Version 5: whether the drop was taken, then the action performed.
    print("finished " + ("accepted " + action(finished[2]) if finished[1] & 1 else "declined"))
    return 0


def main(argv):
    command = argv[1] if len(argv) > 1 else ""
    if command == "png" and len(argv) == 6:
        width, height = int(argv[3]), int(argv[4])
        write_png(read_raw(argv[2], width), width, height, argv[5])
        return 0
    if command == "pixel" and len(argv) >= 6 and len(argv) % 2 == 0:
        width = int(argv[3])
        data = read_raw(argv[2], width)
        at = list(map(int, argv[4:]))
        print(" ".join("%d,%d,%d" % pixel(data, width, x, y) for x, y in zip(at[::2], at[1::2])))
        return 0
    if command == "rows" and len(argv) == 6:
        width, x = int(argv[3]), int(argv[4])
        data = read_raw(argv[2], width)
        colour = tuple(map(int, argv[5].split(",")))
        height = len(data) // (width * 3)
        print(" ".join(str(y) for y in range(height) if pixel(data, width, x, y) == colour))
        return 0
    if command == "region" and len(argv) == 8:
        width = int(argv[3])
        data = read_raw(argv[2], width)
        x0, y0, x1, y1 = map(int, argv[4:8])
        counts = Counter(pixel(data, width, x, y) for y in range(y0, y1) for x in range(x0, x1))
        print("%d,%d,%d" % counts.most_common(1)[0][0])
        return 0
    if command in ("ink", "bbox", "count") and len(argv) >= 8:
        width = int(argv[3])
        data = read_raw(argv[2], width)
        x0, y0, x1, y1 = map(int, argv[4:8])
        points = [(x, y, pixel(data, width, x, y)) for y in range(y0, y1) for x in range(x0, x1)]
        counts = Counter(p for _, _, p in points).most_common(2)
        if command == "ink":
            print("%d,%d,%d" % counts[-1][0])
            return 0
        ground = counts[0][0]
        kinds = {
            "ink": lambda p: sum(abs(a - b) for a, b in zip(p, ground)) > 60,
            "drawn": lambda p: p != ground,
            "dark": lambda p: max(p) < 150,
            "white": lambda p: p == (255, 255, 255),
            "light": lambda p: min(p) > 150,
            "accent": lambda p: p[2] > 150 and p[2] - p[0] > 60,
            "red": lambda p: p[0] > 120 and p[0] - p[2] > 60 and p[0] - p[1] > 60,
        }
        chosen = [(x, y) for x, y, p in points if kinds[argv[8]](p)]
        if command == "count":
            print(len(chosen))
        elif not chosen:
            print("none")
        else:
            xs, ys = [x for x, _ in chosen], [y for _, y in chosen]
            print(min(xs), min(ys), max(xs), max(ys))
        return 0
    if command == "same" and len(argv) in (9, 10):
        width = int(argv[4])
        x0, y0, x1, y1 = map(int, argv[5:9])
        shots = [read_raw(argv[2], width), read_raw(argv[3], width)]
        if len(argv) == 9:
            rows = [[data[(y * width + x0) * 3:(y * width + x1) * 3] for y in range(y0, y1)] for data in shots]
        else:
            masks = []
            for data in shots:
                points = [pixel(data, width, x, y) for y in range(y0, y1) for x in range(x0, x1)]
                ground = Counter(points).most_common(1)[0][0]
                masks.append([sum(abs(a - b) for a, b in zip(p, ground)) > 60 for p in points])
            moved = sum(a != b for a, b in zip(*masks))
            return int(moved > max(sum(masks[0]), sum(masks[1])) / 10)
        return int(rows[0] != rows[1])
    if command in ("likeness", "likeness-last", "likeness-lines", "likeness-label") and len(argv) >= 9:
        width = int(argv[3])
        mode = {"likeness-last": "last", "likeness-lines": "lines", "likeness-label": "label"}.get(command, "")
        return likeness(read_raw(argv[2], width), width, tuple(map(int, argv[4:8])), argv[8:], mode)
    if command == "buttons" and len(argv) == 5:
        width, height = int(argv[3]), int(argv[4])
        return buttons(read_raw(argv[2], width), width, height)
    if command == "close" and len(argv) == 3:
        return close(int(argv[2], 0))
    if command in ("drop", "hold"):
        move = len(argv) > 2 and argv[2] == "--move"
        rest = argv[3:] if move else argv[2:]
        if len(rest) >= 4:
            return drop(int(rest[0], 0), int(rest[1]), int(rest[2]), rest[3:], command == "hold", move)
    if command == "contrast" and len(argv) == 10:
        width = int(argv[3])
        data = read_raw(argv[2], width)
        x, y, x0, y0, x1, y1 = map(int, argv[4:])
        ground = pixel(data, width, x, y)
        print("%.2f" % max(contrast(pixel(data, width, px, py), ground) for py in range(y0, y1) for px in range(x0, x1)))
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
