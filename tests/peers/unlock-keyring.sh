#!/bin/sh
# Unlocks the session bus's keyring as a desktop login does, and returns once the keyring answers
# with a default collection (the daemon makes its login collection after it has returned).
#
# Nothing here asks for org.freedesktop.secrets before the daemon owns that name: a call to a
# name without an owner makes the bus start a second daemon, and the two can end with the name
# held by the one that never got the password, a keyring without a default collection for good.
# Should the collection still not be there after 30 s, the daemon is replaced once, with a line
# that tells what was seen.
set -u

unlock() {
  echo "" | gnome-keyring-daemon "$@" --unlock --components=secrets >/dev/null 2>&1
}
owned() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true
}
default_alias() {
  gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
    --method org.freedesktop.Secret.Service.ReadAlias default 2>&1
}
# Waits up to 30 s for a default collection.
ready() {
  i=0
  while [ "$i" -lt 300 ]; do
    owned && default_alias | grep -q /collection/ && return 0
    sleep 0.1
    i=$((i + 1))
  done
  return 1
}
seen() {
  if owned; then echo "default alias: $(default_alias | head -n 1)"; else echo "no owner of org.freedesktop.secrets"; fi
}

unlock
ready && exit 0
echo "unlock-keyring: no default collection after 30 s ($(seen)); replacing the daemon" >&2
unlock --replace
ready && exit 0
echo "unlock-keyring: still no default collection ($(seen))" >&2
exit 1
