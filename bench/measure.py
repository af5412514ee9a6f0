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
import threading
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
        peaks = [base]
        start = time.monotonic()
        p = subprocess.Popen(["/usr/bin/time", "-v", "-o", report.name] + cmd,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, stdin=subprocess.DEVNULL)
        # The space is polled on a thread of its own, so the end of the run
        # is seen when it comes, not at the next poll (a listing takes a
        # few tenths of a second).
        done = threading.Event()

        def poll():
            while not done.wait(0.01):
                peaks.append(max(peaks.pop(), used(folder)))

        poller = threading.Thread(target=poll)
        poller.start()
        p.wait()
        seconds = time.monotonic() - start
        done.set()
        poller.join()
        peak = max(peaks[0], used(folder))
        report.seek(0)
        m = re.search(r"Maximum resident set size \(kbytes\): (\d+)", report.read())
        rss = int(m.group(1)) if m else 0
    print(f"{seconds:.3f} {max(0, peak - base)} {rss} {p.returncode}")


if __name__ == "__main__":
    main()
