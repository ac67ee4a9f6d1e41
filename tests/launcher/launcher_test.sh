#!/bin/sh
# The launcher tests, starts, reloads and stops a real server with a Lua
# handler. Runs inside a private network namespace (unshare -n).
set -eu
launcher=$1
ip link set lo up

dir=$(mktemp -d)
trap '[ -f "$dir/nginx.pid" ] && kill "$(cat "$dir/nginx.pid")" 2>/dev/null; rm -rf "$dir"' EXIT
mkdir -p "$dir/conf" "$dir/logs"

write_conf() {
    cat > "$dir/conf/nginx.conf" <<CONF
pid $dir/nginx.pid;
error_log $dir/logs/error.log warn;
events {}
http {
    access_log off;
    lua_package_path '$dir/?.lua;;';
    init_by_lua_block { require("cjson.safe") }
    server {
        listen 127.0.0.1:18080;
        location / { content_by_lua_block { ngx.say("$1 ", require("cjson.safe").encode({n = 1})) } }
    }
}
CONF
}

fail() { echo "FAIL: $*" >&2; exit 1; }

write_conf first
"$launcher" -t -c "$dir/conf/nginx.conf" 2>/dev/null || fail "-t refused a sound configuration"
"$launcher" -c "$dir/conf/nginx.conf" || fail "start failed"
for _ in 1 2 3 4 5 6 7 8 9 10; do
    body=$(curl -s http://127.0.0.1:18080/ || true)
    [ -n "$body" ] && break
    sleep 0.2
done
[ "$body" = 'first {"n":1}' ] || fail "start: got '$body'"

write_conf second
"$launcher" -s reload -c "$dir/conf/nginx.conf" 2>/dev/null || fail "reload failed"
for _ in 1 2 3 4 5 6 7 8 9 10; do
    body=$(curl -s http://127.0.0.1:18080/ || true)
    [ "$body" = 'second {"n":1}' ] && break
    sleep 0.2
done
[ "$body" = 'second {"n":1}' ] || fail "reload: got '$body'"

echo 'events {' > "$dir/conf/broken.conf"
if "$launcher" -t -c "$dir/conf/broken.conf" 2>/dev/null; then fail "-t accepted a broken configuration"; fi

pid=$(cat "$dir/nginx.pid")
kill "$pid"
# The master waits for its workers, and for the reload's retired ones; on a
# busy machine that takes more than a moment.
for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.2
done
kill -0 "$pid" 2>/dev/null && fail "server did not stop"
rm -f "$dir/nginx.pid"

# Neither OpenResty nor nginx: a clear message and a non-zero status.
if out=$(PATH=/usr/bin:/bin PAVIX_NGINX=/nonexistent/nginx /bin/sh "$launcher" -t 2>&1); then
    fail "launcher without a server succeeded"
fi
echo "$out" | grep -q "neither OpenResty nor nginx with the Lua module is installed" || fail "unclear message: $out"

echo "1 passed, 0 failed"
