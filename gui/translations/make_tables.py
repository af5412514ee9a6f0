#!/usr/bin/env python3
"""Turns the language files into the compiled text tables.

  make_tables.py OUT_DIR en.txt ar.txt ...   (the files in slot order)

Writes OUT_DIR/text_keys.hpp (the enum of keys, in en.txt's order) and
OUT_DIR/text_tables.cpp (one row per key: its plural flag and the forms of
each language's slot). A key missing from a language leaves its slot empty,
so the program shows English there; the key walk in the tests reports it.
A key that English does not have stops the build: it would be dead text.
"""

import os
import sys


def parse(path):
    lang = None
    entries = {}
    order = []
    current = None
    with open(path, encoding="utf-8") as f:
        for number, raw in enumerate(f, 1):
            line = raw.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            if line.startswith("lang "):
                lang = line[5:].strip()
                continue
            if line.startswith("@"):
                words = line[1:].split()
                if not words or len(words) > 2 or (len(words) == 2 and words[1] != "plural"):
                    sys.exit(f"{path}:{number}: an entry is '@key' or '@key plural'")
                current = words[0]
                if current in entries:
                    sys.exit(f"{path}:{number}: '{current}' is given twice")
                entries[current] = {"plural": len(words) == 2, "forms": []}
                order.append(current)
                continue
            if current is None:
                sys.exit(f"{path}:{number}: text before the first '@key'")
            entries[current]["forms"].append(line)
    if lang is None:
        sys.exit(f"{path}: no 'lang' line")
    return lang, order, entries


def literal(text):
    out = ['"']
    for byte in text.encode("utf-8"):
        ch = chr(byte)
        if ch in '"\\':
            out.append("\\" + ch)
        elif 32 <= byte < 127:
            out.append(ch)
        else:
            # Octal escapes end after three digits, so a following digit cannot join them.
            out.append("\\%03o" % byte)
    out.append('"')
    return "".join(out)


def main():
    out_dir = sys.argv[1]
    files = sys.argv[2:]
    languages = [parse(p) for p in files]
    english_lang, keys, english = languages[0]
    if english_lang != "en":
        sys.exit(f"{files[0]}: the first file must be English")
    for (lang, order, entries), path in zip(languages[1:], files[1:]):
        for key in order:
            if key not in english:
                sys.exit(f"{path}: '{key}' is not a key of {files[0]}")

    os.makedirs(out_dir, exist_ok=True)
    header = ["// Made by gui/translations/make_tables.py from the language files; do not edit.",
              "#pragma once", "", "#include <cstdint>", "", "namespace kestrune::gui::inline model::texts {", "",
              "enum class Key : uint16_t {"]
    header += [f"  {key}," for key in keys]
    header += ["};", "", f"inline constexpr int KEY_COUNT = {len(keys)};", "",
               "}  // namespace kestrune::gui::inline model::texts", ""]

    source = ["// Made by gui/translations/make_tables.py from the language files; do not edit.",
              '#include "gui/model/texts.hpp"', "", "namespace kestrune::gui::inline model::texts {", "", "namespace {", ""]
    rows = []
    for k, key in enumerate(keys):
        slots = []
        for s, (lang, _, entries) in enumerate(languages):
            forms = entries.get(key, {"forms": []})["forms"]
            if forms:
                name = f"k{k}_{s}"
                source.append(f"constexpr std::string_view {name}[] = {{" + ", ".join(literal(f) for f in forms) + "};")
                slots.append(f"{{{name}, {len(forms)}}}")
            else:
                slots.append("{}")
        flag = "true" if english[key]["plural"] else "false"
        rows.append("    {" + literal(key) + ", " + flag + ", {{" + ", ".join(slots) + "}}},")
    source += ["", "}  // namespace", "", "constinit const TextRow TEXT_ROWS[KEY_COUNT] = {"] + rows + ["};", "",
               "}  // namespace kestrune::gui::inline model::texts", ""]

    for name, lines in (("text_keys.hpp", header), ("text_tables.cpp", source)):
        path = os.path.join(out_dir, name)
        text = "\n".join(lines)
        try:
            with open(path, encoding="utf-8") as f:
                if f.read() == text:
                    continue
        except OSError:
            pass
        with open(path, "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
