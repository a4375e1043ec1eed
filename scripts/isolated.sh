#!/usr/bin/env bash
# Runs a command in a private network namespace with only loopback up, so that
# tests and the real peers they start can reach nothing but 127.0.0.1 and never
# clash with ports of other runs. Falls back to running it directly where a
# namespace cannot be made (not root).
if [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  exec unshare --net -- sh -c 'ip link set lo up && exec "$@"' sh "$@"
fi
exec "$@"
