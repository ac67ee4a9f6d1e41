#!/bin/sh
# Runs a command in the private network namespace it was started in (through
# "unshare -n"): brings loopback up so the test can bind 127.0.0.1:9502 without
# meeting any other test or a real server on the host.
ip link set lo up || exit 1
exec "$@"
