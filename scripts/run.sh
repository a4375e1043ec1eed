#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the
# gateway's host program with the arguments given.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKIV_TESTS=OFF >/dev/null
cmake --build build/release -j"$(nproc)"
host=build/release/host/kiv-gateway
if [ ! -x "$host" ]; then
  echo "run.sh: the gateway's host program is not built yet; the libraries were built, nothing runs." >&2
  exit 0
fi
exec "$host" "$@"
