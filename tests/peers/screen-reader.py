#!/usr/bin/python3
"""A stand-in screen reader for the end-to-end tests. On the accessibility bus of the session it
runs in, it reads what a screen reader finds and prints it as one JSON line:
  {"apps": [names of the applications],
   "documents": [{"name", "showing", "window"}: the pages, documents that no other document holds
                 (a page's frames are left out), with the top-level window they are in],
   "buttons": [names of the push buttons that are showing],
   "window": whether a top-level window named TITLE is there,
   "document": whether that window holds a page}
Given TITLE and SECONDS, it looks again every 200 ms, for at most SECONDS, until that window and
a page in it are found."""
import json
import sys
import time

import pyatspi

DOCUMENT_ROLES = {pyatspi.ROLE_DOCUMENT_WEB, pyatspi.ROLE_DOCUMENT_FRAME}


def showing(node):
    states = node.getState()
    return states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE)


def walk(node, found, window, depth=0, in_document=False):
    if node is None or depth > 60:
        return
    try:
        role = node.getRole()
        if role in DOCUMENT_ROLES and not in_document:
            found["documents"].append({"name": node.name, "showing": showing(node),
                                       "window": window})
        elif role == pyatspi.ROLE_PUSH_BUTTON and showing(node):
            found["buttons"].append(node.name)
        children = list(node)
    except Exception:  # a node that went away while it was read
        return
    for child in children:
        walk(child, found, window, depth + 1, in_document or role in DOCUMENT_ROLES)


def look(title):
    found = {"apps": [], "documents": [], "buttons": [], "window": False, "document": False}
    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        found["apps"].append(app.name)
        try:
            windows = list(app)
        except Exception:
            continue
        for window in windows:
            if window is None:
                continue
            found["window"] = found["window"] or window.name == title
            walk(window, found, window.name)
    found["document"] = any(d["window"] == title for d in found["documents"])
    return found


def main():
    title = sys.argv[1] if len(sys.argv) > 1 else None
    end = time.monotonic() + (float(sys.argv[2]) if len(sys.argv) > 2 else 0)
    found = look(title)
    while title and not (found["window"] and found["document"]) and time.monotonic() < end:
        time.sleep(0.2)
        found = look(title)
    print(json.dumps(found), flush=True)


main()
