#!/usr/bin/env bash
# Installs everything the Web UI needs to build, run and be tested on Debian 12.
# Idempotent: packages already present are left alone.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake pkg-config git ca-certificates curl clang-format
  # libraries
  libcpp-httplib-dev nlohmann-json3-dev libfmt-dev libssl-dev libcrypt-dev
  libssh-dev libcurl4-openssl-dev libarchive-dev libpng-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # programs used at run time and by the board simulator
  openssh-client openssh-server rsync iproute2 net-tools procps util-linux python3 sshpass
  # browser tests, front end and benchmarks
  chromium nodejs wrk nginx-light hyperfine python3-numpy time
  # Japanese glyphs for the browser tests' screenshots
  fonts-ipafont-gothic
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: missing packages (${missing[*]}); run as root" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if ! command -v npm >/dev/null; then
  echo "install-deps: npm not found (it comes with Node.js)" >&2
  exit 1
fi
