#!/usr/bin/env bash
# Installs everything the build, the tests and the live runs need on a fresh
# Debian machine. Idempotent: run it again at any time.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  iproute2 net-tools iputils-ping netcat-openbsd procps python3 nftables
  haproxy nginx strace curl openssl apache2-utils
  util-linux
  openjdk-17-jdk-headless junit5
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The user-space executor keys its shared segment and semaphores on this path
# (tests use a path of their own in a private IPC namespace).
if [ ! -d /opt/zt ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO mkdir -p /opt/zt
  $SUDO chmod 0755 /opt/zt
fi
# The executor control script that the management natives run.
if ! cmp -s "$(dirname "$0")/lxexecutor" /opt/zt/servers/bin/lxexecutor 2>/dev/null; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  $SUDO install -D -m 0755 "$(dirname "$0")/lxexecutor" /opt/zt/servers/bin/lxexecutor
fi
echo "setup: all packages present"
