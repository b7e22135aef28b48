#!/usr/bin/python3
"""A stand-in screen reader for the end-to-end tests: on the accessibility bus of the session it
runs in, it looks for the top-level window named by its argument and for a web document inside
it, as a screen reader finds them, and prints one JSON line with what it found:
  {"window": true|false, "document": true|false, "apps": [names of the applications seen]}
It looks again every 200 ms for at most the seconds given as its second argument."""
import json
import sys
import time

import pyatspi


def documents(node, depth=0):
    if node is None or depth > 40:
        return False
    try:
        if node.getRole() in (pyatspi.ROLE_DOCUMENT_WEB, pyatspi.ROLE_DOCUMENT_FRAME):
            return True
        return any(documents(node.getChildAtIndex(i), depth + 1) for i in range(node.childCount))
    except Exception:  # a node that went away while it was looked at
        return False


def look(title):
    found = {"window": False, "document": False, "apps": []}
    desktop = pyatspi.Registry.getDesktop(0)
    for app in desktop:
        if app is None:
            continue
        found["apps"].append(app.name)
        for window in app:
            if window is not None and window.name == title:
                found["window"] = True
                found["document"] = found["document"] or documents(window)
    return found


def main():
    title, limit = sys.argv[1], float(sys.argv[2])
    end = time.monotonic() + limit
    found = look(title)
    while not (found["window"] and found["document"]) and time.monotonic() < end:
        time.sleep(0.2)
        found = look(title)
    print(json.dumps(found), flush=True)


main()
