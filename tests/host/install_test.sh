#!/usr/bin/env bash
# `cmake --install` of the build into a fresh prefix: the program, the module
# and the service unit land there; the installed program finds its module and
# starts; the installed unit names the installed program, carries the service
# settings an operator relies on, and systemd-analyze verify accepts it
# without a warning (skipped, with a message, where systemd is not installed).
#   install_test.sh BUILD_DIR PORT
set -u
build=$1 port=$2
prefix=$(mktemp -d /tmp/kiv-install-XXXXXX)
pid=
cleanup() {
  [ -n "$pid" ] && kill -TERM -- -"$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  rm -rf "$prefix"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$prefix/install.log" 2>&1 || { cat "$prefix/install.log"; fail "cmake --install"; }
program=$prefix/bin/kiv-gateway
unit=$prefix/lib/systemd/system/kiv-gateway.service
[ -x "$program" ] || fail "no program at $program"
ls "$prefix"/lib*/kiv-gateway/libkivserverwebrtc.so "$prefix"/lib/*/kiv-gateway/libkivserverwebrtc.so 2>/dev/null | grep -q . \
  || fail "no module under $prefix/lib*/kiv-gateway"
[ -f "$unit" ] || fail "no unit at $unit"
grep -qx "ExecStart=$program --state-dir \${STATE_DIRECTORY}" "$unit" || fail "ExecStart does not name $program"
for line in 'DynamicUser=yes' 'StateDirectory=kiv-gateway' 'Restart=on-failure' 'ExecReload=/bin/kill -HUP $MAINPID' \
            'NoNewPrivileges=yes' 'ProtectSystem=strict' 'ProtectHome=yes' 'LimitNOFILE=1048576'; do
  grep -qxF "$line" "$unit" || fail "the unit lacks $line"
done

# The installed program, moved away from the build tree's layout, loads the installed module.
setsid "$program" --port "$port" --listen-ip 127.0.0.1 --state-dir "$prefix/state" >"$prefix/out.log" 2>&1 &
pid=$!
for _ in $(seq 300); do
  grep -q "listening on port $port" "$prefix/out.log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "listening on port $port" "$prefix/out.log" || { cat "$prefix/out.log"; fail "the installed program did not start"; }
kill -TERM "$pid"; wait "$pid"; status=$?; pid=
[ "$status" -eq 0 ] || fail "the installed program ended with $status"

if ! command -v systemd-analyze >/dev/null; then
  echo "SKIPPED: the install passed, but systemd-analyze is not installed: the unit was not verified"
  exit 77
fi
out=$(systemd-analyze verify "$unit" 2>&1); rc=$?
[ "$rc" -eq 0 ] || fail "systemd-analyze verify: $out"
# verify succeeds despite unknown keys or bad values: any word on the unit fails.
if printf '%s\n' "$out" | grep -F "kiv-gateway.service"; then fail "systemd-analyze verify warns"; fi
echo "systemd-analyze verify accepts $unit"
