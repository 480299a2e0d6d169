"""Checks on the running process for the fault runs (the MCF they play is
device_support.PtyMcf)."""

import os


def open_paths(pid):
    """The files that the process holds open, as absolute paths."""
    paths = set()
    folder = f"/proc/{pid}/fd"
    for name in os.listdir(folder):
        try:
            paths.add(os.readlink(os.path.join(folder, name)))
        except OSError:
            pass  # closed in between
    return paths
