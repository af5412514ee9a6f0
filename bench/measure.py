#!/usr/bin/env python3
"""Runs one command under /usr/bin/time -v and, while it runs, polls the used
space of the file system holding a folder.

    measure.py FOLDER -- COMMAND...

Prints one line: seconds peak_extra_bytes max_rss_kib status
"""
import os
import re
import subprocess
import sys
import tempfile
import time


def used(path):
    st = os.statvfs(path)
    return (st.f_blocks - st.f_bfree) * st.f_frsize


def main():
    sep = sys.argv.index("--")
    folder = sys.argv[1]
    cmd = sys.argv[sep + 1:]
    with tempfile.NamedTemporaryFile("w+", suffix=".time") as report:
        base = used(folder)
        peak = base
        start = time.monotonic()
        p = subprocess.Popen(["/usr/bin/time", "-v", "-o", report.name] + cmd,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        while p.poll() is None:
            peak = max(peak, used(folder))
            time.sleep(0.01)
        seconds = time.monotonic() - start
        peak = max(peak, used(folder))
        report.seek(0)
        m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", report.read())
        rss = int(m.group(1)) if m else 0
    print(f"{seconds:.3f} {max(0, peak - base)} {rss} {p.returncode}")


if __name__ == "__main__":
    main()
