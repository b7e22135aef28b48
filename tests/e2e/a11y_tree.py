"""What a screen reader finds of the program on the accessibility bus, as JSON on stdout:
the pages (documents that no other document holds: a page's frames are left out) with their
names and whether they are showing, and the names of the push buttons that are showing. Run on the program's session bus and display."""
import json
import sys

import pyatspi

DOCUMENT_ROLES = {pyatspi.ROLE_DOCUMENT_WEB, pyatspi.ROLE_DOCUMENT_FRAME}


def showing(node):
    states = node.getState()
    return states.contains(pyatspi.STATE_SHOWING) and states.contains(pyatspi.STATE_VISIBLE)


def walk(node, found, depth=0, in_document=False):
    if node is None or depth > 60:
        return
    try:
        role = node.getRole()
        if role in DOCUMENT_ROLES and not in_document:
            found["documents"].append({"name": node.name, "showing": showing(node)})
        elif role == pyatspi.ROLE_PUSH_BUTTON and showing(node):
            found["buttons"].append(node.name)
        children = list(node)
    except Exception:  # a node that went while it was read
        return
    for child in children:
        walk(child, found, depth + 1, in_document or role in DOCUMENT_ROLES)


def main():
    found = {"apps": [], "documents": [], "buttons": []}
    for app in pyatspi.Registry.getDesktop(0):
        if app is None:
            continue
        found["apps"].append(app.name)
        walk(app, found)
    json.dump(found, sys.stdout)


main()
