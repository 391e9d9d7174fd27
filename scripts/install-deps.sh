#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the main job need.
# Idempotent; run as root. Skips apt entirely when everything is present.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libssl-dev libpcap-dev zlib1g-dev
  libzmq3-dev cppzmq-dev libmsgpack-cxx-dev
  libeigen3-dev
  python3 python3-dev pybind11-dev python3-numpy
  gnuplot-nox
  clang libclang-rt-14-dev libtsan2
  python3-zmq python3-msgpack python3-scipy python3-rpyc
  iproute2 ethtool sudo
)

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: need root to install: ${missing[*]}" >&2
  exit 1
fi

export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: installed ${missing[*]}"
