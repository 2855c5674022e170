#!/usr/bin/env bash
# Installs the Debian packages the engine, its tests and its benchmarks build against.
# Idempotent: packages already present are not fetched again, so `make run` and `make test`
# can call it every time.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  # Geometry toolkit (STEP reading, meshing, shape healing). TBB and fontconfig are named by
  # the toolkit's CMake targets although no package depends on them.
  libocct-foundation-dev libocct-modeling-data-dev libocct-modeling-algorithms-dev
  libocct-ocaf-dev libocct-data-exchange-dev libtbb-dev libfontconfig1-dev
  # Exact mesh booleans.
  libcgal-dev libgmp-dev libmpfr-dev libboost-dev
  # The JavaScript client's tests (Node's test runner) and the real-browser test.
  nodejs chromium
)
# `install-deps.sh fuzz`: clang and its libFuzzer runtime too (`make fuzz`).
if [ "${1:-}" = fuzz ]; then
  packages+=(clang libclang-rt-14-dev)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "$(id -u)" -eq 0 ]; then
  as_root=()
else
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
apt_updated=0
install_packages() {
  echo "Installing: $*"
  if [ "$apt_updated" -eq 0 ]; then
    "${as_root[@]}" apt-get update -qq
    apt_updated=1
  fi
  "${as_root[@]}" apt-get install -y -qq --no-install-recommends "$@"
}

if [ ${#missing[@]} -gt 0 ]; then
  install_packages "${missing[@]}"
fi

# three.js for the viewer and its real-browser test, from the npm registry (pinned by the
# lock file). Node packaged elsewhere may bring its own npm.
viewer="$(cd "$(dirname "$0")/.." && pwd)/examples/viewer"
if [ ! -d "$viewer/node_modules/three" ]; then
  command -v npm >/dev/null 2>&1 || install_packages npm
  (cd "$viewer" && npm ci --no-audit --no-fund --silent)
fi
# TypeScript, which checks the client module's types in the tests (pinned the same way).
client="$(cd "$(dirname "$0")/.." && pwd)/clients/js"
if [ ! -d "$client/node_modules/typescript" ]; then
  command -v npm >/dev/null 2>&1 || install_packages npm
  (cd "$client" && npm ci --no-audit --no-fund --silent)
fi
