#!/bin/sh
# A working edge node on this machine, in one command.
#
# Installs the Debian packages, builds the agent and the development control
# plane, writes an example document (two sites proxying to a small local
# origin, one of them over HTTPS with a certificate made on the spot, rules
# for every protection), starts the control plane, a local origin and the
# agent in continuous mode with the OpenResty launcher, and then shows the
# node at work: requests passing and refused, a configuration change, an ACME
# answer, and the minute statistics arriving at the control plane.
# It takes about three minutes after the build, most of it waiting for the
# first minute of statistics to be complete.
#
# Needs root and free ports 80, 443, 9502, 8080 and 8081 on 127.0.0.1.
#
#   sh scripts/demo.sh [--no-install] [--no-build] [--no-wait]
#
#   --no-install  do not run scripts/install-deps.sh
#   --no-build    use the binaries already in the build directory
#   --no-wait     stop everything after the tour instead of leaving the node
#                 running until Ctrl-C (exit status 1 if anything was off)
#
# PAVIX_BUILD_DIR names the build directory (default: build).
set -eu

cd "$(dirname "$0")/.."
repo=$(pwd)
build=${PAVIX_BUILD_DIR:-$repo/build}

install=yes
compile=yes
wait_at_end=yes
for arg in "$@"; do
    case $arg in
        --no-install) install=no ;;
        --no-build) compile=no ;;
        --no-wait) wait_at_end=no ;;
        -h|--help) awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; exit 0 ;;
        *) echo "demo: unknown option $arg (see --help)" >&2; exit 2 ;;
    esac
done

master_port=8080
origin_port=8081
token=demo-node-token
started=$(date +%s)

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
note() { printf '   %s\n' "$*"; }

if [ "$(id -u)" -ne 0 ]; then
    echo "demo: run as root (it installs packages and the node listens on ports 80 and 443):" >&2
    echo "    sh scripts/demo.sh   (as root)" >&2
    exit 1
fi

# --- ports -------------------------------------------------------------------
busy_ports() {
    command -v ss >/dev/null 2>&1 || return 0
    for port in 80 443 9502 $master_port $origin_port; do
        if [ -n "$(ss -Hltn "sport = :$port" 2>/dev/null)" ]; then
            who=$(ss -Hltnp "sport = :$port" 2>/dev/null | sed -n 's/.*users:((\("[^"]*"\).*/\1/p' | head -n 1)
            echo "$port${who:+ (held by $who)}"
        fi
    done
}

check_ports() {
    busy=$(busy_ports)
    [ -z "$busy" ] && return 0
    cat >&2 <<MSG

demo: these ports are in use on this machine:
$(echo "$busy" | sed 's/^/    port /')

The node serves visitors on ports 80 and 443, its local endpoint on 9502, and
the demo runs its control plane on $master_port and its origin on $origin_port.
Either stop the programs that hold them (for example: systemctl stop nginx),
or run the demo in a private network namespace, where every port is free and
nothing of it is reachable from outside (it only needs the loopback there):

    sh scripts/install-deps.sh
    unshare -n sh -c 'ip link set lo up && sh scripts/demo.sh --no-install'

MSG
    exit 1
}

check_ports

# --- packages and build --------------------------------------------------------
if [ "$install" = yes ]; then
    say "Installing the Debian packages (scripts/install-deps.sh)"
    sh scripts/install-deps.sh
    check_ports
fi

if [ "$compile" = yes ]; then
    say "Building the agent and the development control plane"
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j "$(nproc)" --target pavix-agent pavix-devmaster
fi
for exe in pavix-agent pavix-devmaster; do
    [ -x "$build/$exe" ] || { echo "demo: $build/$exe is missing; build it first (drop --no-build)" >&2; exit 1; }
done

# --- example document ----------------------------------------------------------
demo=$(mktemp -d /tmp/pavix-demo.XXXXXX)
# The server's worker processes run unprivileged and read the work directory.
chmod 755 "$demo"
node="$demo/node"
pids=""

stop_all() {
    trap - INT TERM EXIT
    printf '\nStopping the demo ...\n'
    for pid in $pids; do kill "$pid" 2>/dev/null || true; done
    if [ -f "$node/run/openresty.pid" ]; then
        server=$(cat "$node/run/openresty.pid" 2>/dev/null || true)
        if [ -n "$server" ] && kill "$server" 2>/dev/null; then
            i=0
            while kill -0 "$server" 2>/dev/null && [ $i -lt 50 ]; do sleep 0.1; i=$((i + 1)); done
        fi
    fi
    for pid in $pids; do wait "$pid" 2>/dev/null || true; done
    echo "Stopped. The demo's files stay in $demo"
}
trap 'stop_all; exit 130' INT TERM
trap 'stop_all' EXIT

say "Writing the example document into $demo"
openssl req -x509 -newkey rsa:2048 -nodes -days 7 -subj "/CN=shop.example.com" \
    -addext "subjectAltName=DNS:shop.example.com" \
    -keyout "$demo/shop.key" -out "$demo/shop.crt" >/dev/null 2>&1
note "self-signed certificate for shop.example.com: $demo/shop.crt"

DEMO_DIR=$demo ORIGIN_PORT=$origin_port python3 - <<'PY'
import json, os
d = os.environ["DEMO_DIR"]
port = int(os.environ["ORIGIN_PORT"])
def site(id, domain):
    return {
        "id": id, "domains": [domain],
        "origin": {"scheme": "http", "host": "127.0.0.1", "port": port, "host_header": ""},
        "origins": [{"host": "127.0.0.1", "port": port, "weight": 1, "backup": False}],
        "cache": {"enabled": True, "rules": [{"type": "ext", "value": "css,js,png", "ttl": 60}]},
        "websocket": False, "status": 1,
    }
blog = site(1, "blog.example.com")
blog["waf"] = {
    "ip_blacklist": ["127.0.0.2/32"],
    "ip_whitelist": [],
    "uri_blacklist": [r"/\.env", r"(?i)select.+from"],
    "ua_blacklist": [r"(?i)sqlmap|nikto"],
}
blog["hotlink"] = {"enabled": True, "whitelist": ["blog.example.com"], "allow_empty": True, "action": "403"}
shop = site(2, "shop.example.com")
shop["ssl"] = {
    "cert": open(os.path.join(d, "shop.crt")).read(),
    "key": open(os.path.join(d, "shop.key")).read(),
    "force_https": True,
}
shop["cc"] = {"enabled": True, "limit": 5, "window": 60, "action": "js"}
doc = {
    "generated_at": 0,
    "node": {"id": 1, "name": "demo-node"},
    "global": {
        "client_max_body_size": "10m",
        "cache_path": os.path.join(d, "node", "cache", "proxy"),
        "cache_max_size": "100m",
        "cc": {"enabled": False, "limit": 0, "window": 0, "action": ""},
        "waf": {"ip_blacklist": [], "ip_whitelist": [], "uri_blacklist": [], "ua_blacklist": []},
    },
    "sites": [blog, shop],
}
with open(os.path.join(d, "document.json"), "w") as f:
    json.dump(doc, f, indent=2, ensure_ascii=False)
PY
printf '%s\n' "$token" > "$demo/token"
chmod 600 "$demo/token" "$demo/shop.key"
note "blog.example.com (HTTP): IP blacklist 127.0.0.2/32, URI patterns /\\.env and (?i)select.+from,"
note "    user-agent pattern (?i)sqlmap|nikto, hotlink protection (only blog.example.com may embed)"
note "shop.example.com (HTTPS, HTTP redirected): CC protection, 5 requests a minute, then a JavaScript challenge"

# --- processes ------------------------------------------------------------------
say "Starting a local origin, the control plane and the agent"
ORIGIN_PORT=$origin_port python3 -c '
import http.server, os
class Origin(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = ("origin answered: host=%s path=%s\n" % (self.headers.get("Host"), self.path)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", int(os.environ["ORIGIN_PORT"])), Origin).serve_forever()
' &
pids="$pids $!"
# The first requests of the tour must not race the origin's start.
i=0
until curl -s -o /dev/null -m 1 "http://127.0.0.1:$origin_port/"; do
    i=$((i + 1))
    if [ $i -gt 50 ]; then echo "demo: the local origin did not start on port $origin_port" >&2; exit 1; fi
    sleep 0.2
done
note "origin: http://127.0.0.1:$origin_port (answers every path with its host and path)"

"$build/pavix-devmaster" -doc "$demo/document.json" -token-file "$demo/token" \
    -listen "127.0.0.1:$master_port" 2>"$demo/devmaster.err" &
pids="$pids $!"
note "control plane: http://127.0.0.1:$master_port, reports in $demo/devmaster.log"

"$build/pavix-agent" -master "http://127.0.0.1:$master_port" -name demo-node -token "$token" \
    -workdir "$node" -openresty "$repo/scripts/openresty" -interval 2 2>"$demo/agent.log" &
agent=$!
pids="$pids $agent"
note "agent: heartbeat every 2 s, log in $demo/agent.log"

# Polls a condition every 0.2 s for at most $1 seconds.
wait_for() {
    limit=$1; shift
    i=0
    while [ $i -lt $((limit * 5)) ]; do
        if "$@"; then return 0; fi
        kill -0 "$agent" 2>/dev/null || return 1
        sleep 0.2; i=$((i + 1))
    done
    return 1
}
node_up() { curl -s -o /dev/null -m 1 http://127.0.0.1:9502/health; }
applied() { grep -q "配置已生效" "$demo/agent.log"; }

if ! wait_for 30 applied || ! wait_for 10 node_up; then
    echo "demo: the node did not come up; the agent's log says:" >&2
    sed 's/^/    /' "$demo/agent.log" >&2
    [ -f "$node/logs/error.log" ] && { echo "and the server's error log:" >&2; tail -n 20 "$node/logs/error.log" >&2; }
    exit 1
fi
sed 's/^/   agent| /' "$demo/agent.log"

# --- requests -------------------------------------------------------------------
failures=0
# show EXPECTED_STATUS WHAT CURL_ARGS...: one request, its status and the start of its answer.
show() {
    want=$1; what=$2; shift 2
    : > "$demo/body"
    got=$(curl -s -o "$demo/body" -w '%{http_code}' -m 5 \
        --resolve blog.example.com:80:127.0.0.1 --resolve shop.example.com:80:127.0.0.1 \
        --resolve shop.example.com:443:127.0.0.1 --cacert "$demo/shop.crt" "$@" || true)
    answer=$(head -c 300 "$demo/body" 2>/dev/null | tr '\n\r' '  ' | cut -c 1-60)
    case $answer in
        "") answer="(no answer: connection closed)" ;;
        origin*) ;;
        *"<html"*|*"<!DOCTYPE"*|*"<!doctype"*) answer="(HTML page) $(grep -o '<title>[^<]*' "$demo/body" | head -n 1 | sed 's/<title>//')" ;;
    esac
    if [ "$got" = "$want" ]; then mark="ok"; else mark="UNEXPECTED (wanted $want)"; failures=$((failures + 1)); fi
    printf '   %-3s %-56s %-4s %s\n' "$got" "$what" "$mark" "$answer"
}

say "Requests to blog.example.com (curl --resolve, so no DNS is needed)"
show 200 "GET /"                                     http://blog.example.com/
show 200 "GET /posts/1"                              http://blog.example.com/posts/1
show 403 "GET / from 127.0.0.2 (IP blacklist)"       --interface 127.0.0.2 http://blog.example.com/
show 403 "GET /.env (URI pattern)"                   http://blog.example.com/.env
show 403 "GET /?q=select+1+from+users (URI pattern)" "http://blog.example.com/?q=select+1+from+users"
show 403 "GET / as sqlmap (user-agent pattern)"      -A "sqlmap/1.7" http://blog.example.com/
show 200 "GET /logo.png, Referer blog.example.com"   -e https://blog.example.com/post http://blog.example.com/logo.png
show 403 "GET /logo.png, Referer evil.example.net"   -e https://evil.example.net/ http://blog.example.com/logo.png
show 000 "GET / for a host of no site (closed: 444)"  --resolve other.example.org:80:127.0.0.1 http://other.example.org/

say "Requests to shop.example.com (its certificate was made a minute ago)"
show 301 "GET http://shop.example.com/ (to HTTPS)"   http://shop.example.com/
# The limit counts per minute since the epoch: keep the burst inside one.
while [ $(( $(date +%s) % 60 )) -ge 55 ]; do sleep 1; done
n=1
while [ $n -le 7 ]; do
    if [ $n -le 5 ]; then
        show 200 "GET https://shop.example.com/ #$n (within the limit)" https://shop.example.com/
    else
        show 200 "GET https://shop.example.com/ #$n (over: challenge)" https://shop.example.com/
        if grep -q "^origin answered" "$demo/body"; then
            note "   ... but the origin answered: no challenge"; failures=$((failures + 1))
        fi
    fi
    n=$((n + 1))
done

# --- a configuration change -----------------------------------------------------
say "Changing the document: blog.example.com turns on region blocking"
note "mode deny, countries [\"Reserved\"]: the database's name for private and loopback"
note "addresses, so every visitor of this demo is now refused"
python3 - "$demo/document.json" <<'PY'
import json, sys
path = sys.argv[1]
with open(path) as f:
    doc = json.load(f)
doc["sites"][0]["geo"] = {"enabled": True, "mode": "deny", "countries": ["Reserved"], "provinces": []}
with open(path + ".tmp", "w") as f:
    json.dump(doc, f, indent=2, ensure_ascii=False)
PY
mv "$demo/document.json.tmp" "$demo/document.json"
region_refused() {
    [ "$(curl -s -o /dev/null -w '%{http_code}' -m 2 --resolve blog.example.com:80:127.0.0.1 http://blog.example.com/)" = 403 ]
}
if wait_for 15 region_refused; then
    grep "检测到配置版本变化" "$demo/agent.log" | tail -n 1 | sed 's/^/   agent| /'
    grep "配置已生效" "$demo/agent.log" | tail -n 1 | sed 's/^/   agent| /'
fi
show 403 "GET / (region blocking)"                   http://blog.example.com/

# --- ACME -----------------------------------------------------------------------
say "An ACME HTTP-01 challenge set at the control plane"
"$build/pavix-devmaster" set-challenge "$demo/challenge.json" blog.example.com demo-token-4711 demo-token-4711.Kx3-thumbprint
note "pavix-devmaster set-challenge $demo/challenge.json blog.example.com demo-token-4711 ..."
note "the next heartbeat carries it; the scripts answer it within a second"
acme_ready() {
    [ "$(curl -s -m 2 --resolve blog.example.com:80:127.0.0.1 http://blog.example.com/.well-known/acme-challenge/demo-token-4711)" = demo-token-4711.Kx3-thumbprint ]
}
wait_for 10 acme_ready || true
show 200 "GET /.well-known/acme-challenge/demo-token-4711" http://blog.example.com/.well-known/acme-challenge/demo-token-4711
show 200 "the same from 127.0.0.2 (answered before the blacklist)" --interface 127.0.0.2 http://blog.example.com/.well-known/acme-challenge/demo-token-4711
show 403 "another token from 127.0.0.2 (blacklisted)" --interface 127.0.0.2 http://blog.example.com/.well-known/acme-challenge/other
"$build/pavix-devmaster" clear-challenge "$demo/challenge.json"

# --- statistics -----------------------------------------------------------------
say "What the node reports to the control plane"
note "heartbeats, every 2 s (one JSON line each in $demo/devmaster.log), the last:"
python3 - "$demo/devmaster.log" <<'PY'
import json, sys
beats = [r for r in map(json.loads, open(sys.argv[1])) if r["kind"] == "heartbeat"]
b, a = beats[-1]["body"], beats[-1]["answer"]
mib = 1024 * 1024
print("   %s: server %s, cpu %.1f%%, memory %d of %d MiB, disk %d of %d MiB, blacklisted %d"
      % (beats[-1]["time"], b.get("edge_status"), b.get("cpu_percent", 0), b.get("mem_used", 0) // mib,
         b.get("mem_total", 0) // mib, b.get("disk_used", 0) // mib, b.get("disk_total", 0) // mib,
         b.get("blacklisted", 0)))
print("   answered: config_version %d%s" % (a["config_version"], ", challenge " + a["challenge"]["token"] if "challenge" in a else ""))
PY
note "statistics: the node counts per minute and site; the agent uploads completed"
note "minutes once a minute. Waiting for the first upload (up to two minutes) ..."
stats_arrived() { grep -q '"kind":"stats"' "$demo/devmaster.log" 2>/dev/null; }
if wait_for 150 stats_arrived; then
    python3 - "$demo/devmaster.log" <<'PY'
import json, sys, time
for line in open(sys.argv[1]):
    report = json.loads(line)
    if report["kind"] != "stats":
        continue
    for r in report["body"]["records"]:
        minute = time.strftime("%H:%M", time.localtime(r["ts"]))
        print("   minute %s  site %-2d requests %-3d 2xx %-3d 3xx %-3d 4xx %-3d 5xx %-3d bytes %d"
              % (minute, r["site_id"], r["requests"], r["s2xx"], r["s3xx"], r["s4xx"], r["s5xx"], r["bytes_out"]))
    print("   (%s, one line in the log per upload)" % report["time"])
PY
    grep "已上报" "$demo/agent.log" | tail -n 1 | sed 's/^/   agent| /'
else
    note "no statistics upload arrived; the agent's log ends with:"
    tail -n 5 "$demo/agent.log" | sed 's/^/   agent| /'
    failures=$((failures + 1))
fi

say "Done in $(( $(date +%s) - started )) seconds$( [ $failures -gt 0 ] && echo ", with $failures unexpected results" )"
if [ "$wait_at_end" = no ]; then
    if [ $failures -eq 0 ]; then exit 0; else exit 1; fi
fi

cat <<MSG
   The node keeps running. Try it yourself, for example:
     curl --resolve blog.example.com:80:127.0.0.1 http://blog.example.com/
     curl --cacert $demo/shop.crt --resolve shop.example.com:443:127.0.0.1 https://shop.example.com/
   Edit $demo/document.json and watch the agent apply it:
     tail -f $demo/agent.log
   Watch the heartbeats and statistics arrive:
     tail -f $demo/devmaster.log
   The generated server configuration is in $node/conf.

   Press Ctrl-C to stop the node, the control plane and the origin.
MSG
while :; do sleep 1; done
