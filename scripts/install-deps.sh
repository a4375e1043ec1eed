#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the interop tests
# need. Fast when everything is present: dpkg is asked first, and apt-get runs
# only for what is missing. Runs as root without a terminal.
#
#   install-deps.sh        everything: building, running and testing
#   install-deps.sh run    only what building and running the gateway needs
set -euo pipefail

run_packages=(
  # build and run
  # (dpkg-dev: apt-get source, for the libsrtp build below)
  build-essential cmake ninja-build pkg-config dpkg-dev
  libssl-dev libasio-dev rapidjson-dev libosip2-dev libcurl4-openssl-dev libc-ares-dev
)
test_packages=(
  # tests, sanitizers, fuzzing, benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev
  openssl python3 iproute2 util-linux
  # real peers for the interop tests
  sip-tester kamailio kamailio-presence-modules kamailio-sqlite-modules baresip
  chromium firefox-esr python3-websockets python3-aioice python3-aiortc python3-openssl
  # the load balancer of the test of instances side by side
  haproxy
)
case "${1:-all}" in
  run) packages=("${run_packages[@]}") ;;
  all) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: install-deps.sh [run|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = "installed" ] || missing+=("$p")
done

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get -o DPkg::Lock::Timeout=600 update -qq
  $SUDO apt-get -o DPkg::Lock::Timeout=600 install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# libsrtp 2 with OpenSSL as its crypto back end, built once from Debian's
# source package into the checkout (Debian's own build uses NSS).
exec "$(dirname "$0")/build-libsrtp.sh"
