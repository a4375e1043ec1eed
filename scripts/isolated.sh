#!/usr/bin/env bash
# Runs a command in a private network namespace with only loopback up, so that
# tests and the real peers they start can reach nothing but 127.0.0.1 and never
# clash with ports of other runs. Falls back to running it directly where a
# namespace cannot be made (not root).
#
# Afterwards it checks that the command left no process behind: every process
# started under it carries KIV_TEST_RUN in its environment; any such process
# still running a few seconds after the command ended is listed, killed, and
# fails the run.
if [ -z "${KIV_ISOLATED:-}" ] && [ "$(id -u)" -eq 0 ] && unshare --net true 2>/dev/null; then
  KIV_ISOLATED=1 exec unshare --net -- "$0" "$@"
fi
if [ -n "${KIV_ISOLATED:-}" ]; then
  ip link set lo up
  # Ports the kernel picks (bind to port 0, a client's connect) come from
  # 40000 up, so they never take a port that a test drew for a server below it
  # (tests/interop/interop_lib.py free_port) or a fixed one of the unit tests.
  sysctl -qw net.ipv4.ip_local_port_range="40000 60999" 2>/dev/null || true
fi

export KIV_TEST_RUN="$$-$(date +%s%N)"
"$@"
status=$?

# The processes (other than this script) whose environment holds this run's mark.
leftovers() {
  local env pid
  for env in $(grep -lzx "KIV_TEST_RUN=$KIV_TEST_RUN" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${env#/proc/}; pid=${pid%/environ}
    [ "$pid" = "$$" ] || echo "$pid"
  done
}

left=$(leftovers)
for _ in 1 2 3 4 5 6 7 8 9 10; do   # helpers that are still on their way out
  [ -z "$left" ] && break
  sleep 0.5
  left=$(leftovers)
done
if [ -n "$left" ]; then
  echo "isolated.sh: processes left behind by: $*" >&2
  for pid in $left; do
    echo "  $pid $(tr '\0' ' ' </proc/"$pid"/cmdline 2>/dev/null | cut -c1-200)" >&2
  done
  # shellcheck disable=SC2086
  kill -KILL $left 2>/dev/null
  [ "$status" -eq 0 ] && status=1
fi
exit $status
