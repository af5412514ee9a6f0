#!/usr/bin/env python3
"""qmllint over gui/qml: fails on a property, type or import that does not
resolve against Kestrune's own types (the windows' interfaces, the records,
the components), which a misspelt name in QML becomes, and on a text key
that is not in the text tables.

Usage: lint_test.py QMLLINT SOURCE_DIR BUILD_DIR

Kept out: qmllint's unqualified-access notes (ids of an outer component used
inside a delegate, which Qt 6.4 has no other way to write) and what it
cannot see of Qt's own types (JavaScript methods of lists and URLs, the
application's font); they are printed, not failed.
"""
import json
import pathlib
import re
import subprocess
import sys
import tempfile

qmllint, source, build = sys.argv[1], pathlib.Path(sys.argv[2]).resolve(), pathlib.Path(sys.argv[3]).resolve()
files = sorted(str(p) for p in (source / "gui" / "qml").rglob("*.qml"))
resources = sorted(str(p) for p in (build / "gui" / ".rcc").glob("*.qrc"))
qt_qml = subprocess.run(["qtpaths6", "--query", "QT_INSTALL_QML"], capture_output=True, text=True).stdout.strip()

with tempfile.TemporaryDirectory() as scratch:
    out = pathlib.Path(scratch) / "lint.json"
    command = [qmllint, "--bare", "-I", str(build / "qml"), "-I", qt_qml, "--json", str(out)]
    for r in resources:
        command += ["--resource", r]
    subprocess.run(command + files, capture_output=True, text=True, cwd=source / "gui")
    report = json.loads(out.read_text())

OURS = re.compile(r'not found on type "(kestrune::[^"]*|[A-Z][A-Za-z]*_QMLTYPE_[0-9]+|undefined)"')
UNRESOLVED = re.compile(r"is used but it is not resolved|was not found\. Did you add all import paths|"
                        r"Binding assigned to .*, but no property .* exists|has incomplete type|"
                        r"Could not find property|not found\. This is likely due to a missing dependency")
failed, noted = [], 0
for f in report["files"]:
    for w in f.get("warnings", []):
        where = f"{pathlib.Path(f['filename']).relative_to(source)}:{w.get('line', 0)}:{w.get('column', 0)}"
        message = w["message"]
        if OURS.search(message) or UNRESOLVED.search(message):
            failed.append(f"{where}: {message}")
        else:
            noted += 1
# The texts are a table by key, which qmllint cannot check: every key QML
# names (texts.key, or a quoted key given to a filler) must be in the tables.
keys = set(re.findall(r"^@([a-z0-9_]+)", (source / "gui" / "translations" / "en.txt").read_text(), re.M))
KEY_USES = [re.compile(r"\btexts\.([a-z][a-z0-9_]*)"),
            re.compile(r'(?:fill|filled|text_of)\([^,()"]*?"([a-z][a-z0-9_]*)"'),
            re.compile(r'(?:filled|text_of)\("([a-z][a-z0-9_]*)"')]
unknown_keys = []
for name in files:
    text = pathlib.Path(name).read_text()
    for use in KEY_USES:
        for m in use.finditer(text):
            if m.group(1) not in keys:
                line = text.count("\n", 0, m.start()) + 1
                unknown_keys.append(f"{pathlib.Path(name).relative_to(source)}:{line}: no text \"{m.group(1)}\" in the tables")

for line in failed + unknown_keys:
    print(line)
print(f"qmllint: {len(failed)} unknown names of ours; {noted} other notes; {len(unknown_keys)} unknown text keys")
sys.exit(1 if failed or unknown_keys else 0)
