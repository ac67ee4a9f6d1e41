#!/bin/sh
# Builds the Debian package from the build tree, installs it with dpkg, runs
# the installed agent, and removes the package again. Also checks that
# `cmake --install` never replaces an operator's options file.
set -eu

build=$(readlink -f "$1")
package=pavix-agent

if [ "$(id -u)" -ne 0 ]; then
    echo "package test: needs root for dpkg -i; skipped"
    exit 77
fi
if dpkg-query -W -f '${Status}' "$package" 2>/dev/null | grep -q installed; then
    echo "package test: $package is installed on this machine already; not touching it."
    echo "Remove it (dpkg --purge $package) to run this test."
    exit 77
fi

work=$(mktemp -d)
installed=no
cleanup() {
    if [ "$installed" = yes ]; then dpkg_retry --purge "$package" >/dev/null 2>&1 || true; fi
    rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Other work on the machine may hold dpkg's lock for a moment.
dpkg_retry() {
    tries=0
    while :; do
        if dpkg "$@" >"$work/dpkg.log" 2>&1; then return 0; fi
        if grep -q "lock" "$work/dpkg.log" && [ $tries -lt 60 ]; then
            tries=$((tries + 1)); sleep 1; continue
        fi
        cat "$work/dpkg.log" >&2
        return 1
    done
}

# --- the package ------------------------------------------------------------
cpack -G DEB -B "$work/out" --config "$build/CPackConfig.cmake" >"$work/cpack.log" 2>&1 \
    || { cat "$work/cpack.log" >&2; fail "cpack could not build the package"; }
deb=$(ls "$work"/out/${package}_*.deb)

depends=$(dpkg-deb -f "$deb" Depends)
recommends=$(dpkg-deb -f "$deb" Recommends)
echo "Depends: $depends"
echo "Recommends: $recommends"
echo "$depends" | grep -q 'libcurl4' || fail "the package does not depend on libcurl4"
for p in libnginx-mod-http-lua lua-cjson lua-resty-core 'nginx-light | nginx'; do
    echo "$recommends" | grep -qF "$p" || fail "the package does not recommend $p"
done
echo "$depends" | grep -q nginx && fail "nginx must only be recommended: a real OpenResty may serve instead"

dpkg_retry -i "$deb" || fail "dpkg -i $deb failed"
installed=yes

help=$(/usr/bin/pavix-agent -h 2>&1) || fail "pavix-agent -h exited with status $?: $help"
for option in -master -name -token -workdir -openresty -dry-run -once -interval; do
    echo "$help" | grep -q -- "$option" || fail "the installed agent's help does not mention $option"
done
[ -x /usr/bin/pavix-xdb ] || fail "pavix-xdb is not installed in /usr/bin"
[ "$(command -v pavix-openresty)" = /usr/bin/pavix-openresty ] || fail "the launcher is not on the PATH as pavix-openresty"
pavix-openresty -v >/dev/null 2>&1 || fail "the installed launcher does not find a server"
[ -f /usr/lib/systemd/system/pavix-agent.service ] || [ -f /lib/systemd/system/pavix-agent.service ] \
    || fail "the systemd unit is not installed"
if command -v systemd-analyze >/dev/null 2>&1; then
    systemd-analyze verify /usr/lib/systemd/system/pavix-agent.service \
        || fail "systemd-analyze finds fault with the unit"
fi
[ "$(stat -c %a /etc/default/pavix-agent)" = 600 ] || fail "/etc/default/pavix-agent must be readable by root alone"

# An operator's options survive a reinstall of the package.
sed -i 's/^PAVIX_TOKEN=.*/PAVIX_TOKEN=operator-set/' /etc/default/pavix-agent
dpkg_retry --force-confold -i "$deb" || fail "reinstalling the package failed"
grep -q '^PAVIX_TOKEN=operator-set$' /etc/default/pavix-agent || fail "reinstalling replaced the operator's options file"

dpkg_retry -r "$package" || fail "dpkg -r failed"
[ ! -e /usr/bin/pavix-agent ] || fail "dpkg -r left /usr/bin/pavix-agent behind"
dpkg_retry --purge "$package" || fail "dpkg --purge failed"
installed=no
[ ! -e /etc/default/pavix-agent ] || fail "dpkg --purge left /etc/default/pavix-agent behind"

# --- cmake --install ----------------------------------------------------------
root="$work/root"
DESTDIR="$root" cmake --install "$build" --prefix /usr/local >"$work/install.log" 2>&1 \
    || { cat "$work/install.log" >&2; fail "cmake --install failed"; }
for f in usr/local/bin/pavix-agent usr/local/bin/pavix-xdb usr/local/bin/pavix-openresty \
         usr/local/lib/systemd/system/pavix-agent.service etc/default/pavix-agent; do
    [ -e "$root/$f" ] || fail "cmake --install did not install /$f"
done
echo 'PAVIX_TOKEN=kept' > "$root/etc/default/pavix-agent"
DESTDIR="$root" cmake --install "$build" --prefix /usr/local >"$work/install.log" 2>&1 || fail "second cmake --install failed"
grep -q '^PAVIX_TOKEN=kept$' "$root/etc/default/pavix-agent" || fail "cmake --install replaced an existing options file"

echo "package test: ok"
