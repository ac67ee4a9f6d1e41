#!/bin/sh
# Installs every Debian package that building, running and testing the node
# needs. Safe to run again.
set -eu

packages="
  build-essential cmake pkg-config
  libcurl4-openssl-dev rapidjson-dev libcpp-httplib-dev libssl-dev libxxhash-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  nginx-light libnginx-mod-http-lua lua-cjson lua-resty-core
  python3 curl openssl iproute2 util-linux procps wrk
  chromium
"
# The pattern engine: Hyperscan where Debian builds it (x86), its
# API-compatible Vectorscan elsewhere.
case "$(dpkg --print-architecture 2>/dev/null)" in
    amd64|i386) packages="$packages libhyperscan-dev libhyperscan5" ;;
    *) packages="$packages libvectorscan-dev libvectorscan5" ;;
esac

if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: run as root (apt-get needs it)" >&2
    exit 1
fi

export DEBIAN_FRONTEND=noninteractive
# Debian's nginx package starts a server on port 80 after installing it where
# an init system runs; the node runs its own server, so keep that one away.
if [ ! -e /usr/sbin/nginx ] && [ -d /usr/sbin ] && [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
fi

apt-get update
# shellcheck disable=SC2086
apt-get install -y --no-install-recommends $packages
