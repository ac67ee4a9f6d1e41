#include <algorithm>
#include <string>

#include "common/workdir_layout.hpp"
#include "render/internal.hpp"
#include "render/render.hpp"

namespace pavix::render {

// nginx's hash keeps each name in a slot of a pointer and the name plus two
// bytes, rounded to a pointer, and ends each bucket with a pointer. With the
// default 64-byte buckets a name of 47 characters fits no bucket and the
// test of the whole node fails, and from 15 characters on a name fills a bucket alone,
// so thousands of names find no size without collisions (a warning, and a
// search through every size up to the maximum). Buckets of eight of the
// longest slots, at twice as many buckets as names, hold every name at the
// first size tried.
NamesHash sizeNamesHash(size_t names, size_t longest) {
    constexpr int64_t kPointer = 8, kCacheLine = 64, kSlots = 8;
    auto roundUp = [](int64_t v, int64_t to) { return (v + to - 1) / to * to; };
    const int64_t slot = kPointer + roundUp(static_cast<int64_t>(longest) + 2, kPointer);
    NamesHash h;
    h.maxSize = std::max<int64_t>(h.maxSize, 2 * static_cast<int64_t>(names));
    h.bucketSize = std::max<int64_t>(h.bucketSize, roundUp(kSlots * slot + kPointer, kCacheLine));
    return h;
}

namespace {

// Headers a visitor could send that origins commonly read as the host,
// scheme, port or path of the request and build links or routes from. The
// node never passes them on: a page built from them would reach every later
// visitor from the cache. X-Forwarded-Host and X-Forwarded-Proto are set to
// the request's own values instead.
constexpr std::string_view kStrippedHeaders[] = {
    "Forwarded",       "X-Forwarded-Scheme", "X-Forwarded-Ssl",    "Front-End-Https",
    "X-Url-Scheme",    "X-Forwarded-Port",   "X-Forwarded-Server", "X-Host",
    "X-Original-Host", "X-Forwarded-Prefix", "X-Original-URL",     "X-Rewrite-URL",
    "X-Scheme",
};

// What every site's locations share, once for the whole server: nginx keeps
// one copy of settings a location inherits, where each location that names
// them holds its own (its header tables above all), which made the test and
// the master's memory grow with every location. A level that sets any
// proxy_set_header inherits none, so no site or location sets one: what
// differs per site or location comes in variables.
template <typename Line>
void appendOriginSettings(Line& line) {
    line({"    # 回源：所有站点的 location 共用（继承）的代理与缓存设置"});
    line({"    proxy_http_version 1.1;"});
    line({"    proxy_buffering on;"});
    // The origin picks its certificate by this name, so it must be the site
    // it is asked for, not the upstream's name or a bare address.
    line({"    proxy_ssl_server_name on;"});
    line({"    proxy_ssl_name $pavix_origin_host;"});
    line({"    proxy_set_header Host $pavix_origin_host;"});
    line({"    proxy_set_header X-Real-IP $remote_addr;"});
    line({"    proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;"});
    line({"    proxy_set_header X-Forwarded-Proto $scheme;"});
    line({"    proxy_set_header X-Forwarded-Host $host;"});
    for (std::string_view name : kStrippedHeaders) line({"    proxy_set_header ", name, " \"\";"});
    line({"    proxy_set_header Upgrade $pavix_upgrade;"});
    line({"    proxy_set_header Connection $connection_upgrade;"});
    line({"    proxy_set_header Accept-Encoding $pavix_origin_accept_encoding;"});
    // Sites sharing one origin differ only in the Host they send it, so the
    // key carries that Host or one site's pages reach the other; the name
    // the visitor asked for, which the origin sees in X-Forwarded-Host, also
    // where the site sends a Host of its own; the scheme keeps a redirect to
    // HTTPS away from HTTPS visitors; the encoding asked of the origin keeps
    // each answer with visitors who accept it.
    line({"    proxy_cache pavix_cache;"});
    line({"    proxy_cache_key \"$scheme|$proxy_host|$pavix_origin_host|$host|$pavix_accept_encoding|$request_uri\";"});
    line({"    proxy_ignore_headers Set-Cookie Vary Cache-Control Expires;"});
    line({"    proxy_cache_bypass $pavix_uncached_request;"});
    line({"    proxy_no_cache $pavix_uncached_request $pavix_no_store;"});
    line({"    add_header X-Cache $upstream_cache_status;"});
    line({});
    // A site server sets $pavix_origin_host when the site names the Host
    // for its origin; the caching locations' header filter sets
    // $pavix_no_store. Declared here, they exist also without such a site.
    line({"    map $host $pavix_origin_host {"});
    line({"        default $host;"});
    line({"    }"});
    line({"    map $host $pavix_no_store {"});
    line({"        default \"\";"});
    line({"    }"});
    // The cache's status is set, before the request to the origin is built,
    // exactly in the locations that cache: those ask for the encoding the
    // key holds, the others pass the visitor's own on.
    line({"    map $upstream_cache_status $pavix_origin_accept_encoding {"});
    line({"        \"\" $http_accept_encoding;"});
    line({"        default $pavix_accept_encoding;"});
    line({"    }"});
}

}  // namespace

// The work directory goes in exactly as the operator gave it, so a trailing
// "/" shows as "//" here while every path the renderer writes is cleaned.
void appendMainConf(std::string& out, const MainView& v) {
    const std::string_view w = v.workdir;
    auto line = [&out](std::initializer_list<std::string_view> parts) {
        for (std::string_view p : parts) out += p;
        out += '\n';
    };

    line({"worker_processes auto;"});
    line({"# 每个代理连接占两个文件描述符（访客与源站），另留服务器自身的文件；不超过本机的硬上限"});
    line({"worker_rlimit_nofile ", std::to_string(v.workerOpenFiles), ";"});
    line({"pid ", w, "/", layout::kPidFile, ";"});
    line({"error_log ", w, "/", layout::kErrorLog, " warn;"});
    line({});
    line({"events {"});
    line({"    worker_connections ", std::to_string(kWorkerConnections), ";"});
    line({"}"});
    line({});
    line({"http {"});
    line({"    include ", w, "/", layout::kMimeTypes, ";"});
    line({"    default_type application/octet-stream;"});
    line({});
    line({"    sendfile on;"});
    line({"    tcp_nopush on;"});
    line({"    tcp_nodelay on;"});
    line({"    keepalive_timeout 65s;"});
    line({"    server_tokens off;"});
    line({"    server_names_hash_max_size ", std::to_string(v.names.maxSize), ";"});
    line({"    server_names_hash_bucket_size ", std::to_string(v.names.bucketSize), ";"});
    line({});
    // nginx looks sessions up in the cache of the listening socket's default
    // server, whichever site the handshake then selects, so the one cache
    // that works is the one that server inherits from here.
    line({"    ssl_session_cache shared:SSL:50m;"});
    line({"    ssl_session_timeout 1h;"});
    line({});
    line({"    client_max_body_size ", v.clientMaxBodySize, ";"});
    line({"    client_body_buffer_size 256k;"});
    line({});
    line({"    proxy_connect_timeout 15s;"});
    line({"    proxy_send_timeout 120s;"});
    line({"    proxy_read_timeout 120s;"});
    line({});
    line({"    # 多源站故障自动切换（备用源站/健康检查）"});
    line({"    proxy_next_upstream error timeout http_502 http_503 http_504;"});
    line({"    proxy_next_upstream_timeout 30s;"});
    line({"    proxy_next_upstream_tries 3;"});
    line({});
    line({"    log_format main '$remote_addr - [$time_local] \"$request\" $status $body_bytes_sent '"});
    line({"                    '\"$http_user_agent\" host=$host upstream=$upstream_addr "
          "cache=$upstream_cache_status rt=$request_time';"});
    line({"    access_log ", w, "/", layout::kAccessLog, " main buffer=1m flush=5s;"});
    line({});
    // Only a WebSocket upgrade reaches the origin: any other (h2c, ...)
    // would open a tunnel to it in which no later request meets a check of
    // the node. Such a request goes on as a plain one.
    line({"    # 连接升级（仅 WebSocket）"});
    line({"    map $http_upgrade $pavix_upgrade {"});
    line({"        default \"\";"});
    line({"        ~*^websocket$ websocket;"});
    line({"    }"});
    line({"    map $pavix_upgrade $connection_upgrade {"});
    line({"        default upgrade;"});
    line({"        '' close;"});
    line({"    }"});
    line({});
    // Caching locations ask the origin for gzip or for no encoding, nothing
    // else, and key on which: every visitor of one entry accepts its
    // encoding. gzip counts when listed with a q above zero; anything the
    // pattern does not read (x-gzip, "*", a malformed q) gets the plain answer.
    line({"    # 缓存：回源只要 gzip 或不压缩，并按此分开存"});
    line({"    map $http_accept_encoding $pavix_accept_encoding {"});
    line({"        default \"\";"});
    line({R"re(        "~*(?:^|,)\s*gzip\s*(?:;\s*q\s*=\s*(?:1(?:\.0*)?|0?\.0*[1-9]\d*)\s*)?(?:,|$)" gzip;)re"});
    line({"    }"});
    // The answer to a request with credentials is that visitor's own; one
    // that asks the origin for another method must not stand for a GET; a
    // WebSocket upgrade must reach the origin, whatever a plain request for
    // its path left in the cache; frameworks read the form in the body of a
    // GET as they read its query, which the key does not hold.
    line({"    # 带凭据、改写请求方法、升级连接或带请求体的请求不读也不写缓存"});
    line({"    map \"$http_authorization$http_x_http_method_override$http_x_http_method$http_x_method_override"
          "$pavix_upgrade$http_transfer_encoding$content_length\" $pavix_uncached_request {"});
    line({"        \"\" \"\";"});
    line({"        default 1;"});
    line({"    }"});
    line({});
    line({"    # 磁盘缓存"});
    line({"    proxy_cache_path ", v.cachePath, " levels=1:2 keys_zone=pavix_cache:128m"});
    line({"                     max_size=", v.cacheMaxSize, " inactive=7d use_temp_path=off;"});
    line({});
    appendOriginSettings(line);
    line({});
    line({"    # Lua 共享内存"});
    line({"    lua_shared_dict pavix_cc 100m;    # 防 CC 计数"});
    line({"    lua_shared_dict pavix_stats 64m;  # 分钟统计计数"});
    line({"    lua_shared_dict pavix_cfg 10m;    # 配置缓存标记"});
    line({"    lua_shared_dict pavix_captcha 20m; # 待答验证码，每个地址一个"});
    line({});
    line({"    lua_package_path '", w, "/", layout::kScriptsDir, "/?.lua;;';"});
    line({});
    // Blacklist patterns are searched in what visitors send. The engine
    // counts backtracking steps per start position in the subject and
    // resets the count at each, so an 8 KB subject can cost up to 8,192
    // times this limit: at 100 that stays within a few milliseconds, while
    // the default of 10,000,000 lets one request hold a worker for seconds.
    line({"    # 正则回溯上限：恶意构造的请求无法让一次匹配占用 CPU 超过数毫秒"});
    line({"    lua_regex_match_limit 100;"});
    line({});
    line({"    init_by_lua_block {"});
    line({"        require(\"pavix_init\").init(\"", w, "/", layout::kScriptsCopy, "\")"});
    line({"    }"});
    line({"    init_worker_by_lua_block {"});
    line({"        require(\"pavix_init\").init_worker()"});
    line({"    }"});
    line({"    exit_worker_by_lua_block {"});
    line({"        require(\"pavix_init\").exit_worker()"});
    line({"    }"});
    line({"    # 站点 server 块用 set $pavix_site_id 标明站点；在此之前就结束的请求（如请求头无效）"});
    line({"    # 没有这个值，脚本按主机名查找站点，不必每次记一条告警"});
    line({"    uninitialized_variable_warn off;"});
    line({});
    line({"    # 节点内部接口：统计读取 / 健康检查（仅本机）"});
    line({"    server {"});
    line({"        listen ", layout::kLocalEndpoint, ";"});
    line({});
    line({"        location = ", layout::kStatsPath, " {"});
    line({"            content_by_lua_block { require(\"pavix_stats\").serve() }"});
    line({"        }"});
    line({});
    line({"        location = ", layout::kHealthPath, " {"});
    line({"            return 200 \"ok\";"});
    line({"        }"});
    line({"    }"});
    line({});
    line({"    # 未匹配任何站点时直接断开"});
    line({"    server {"});
    line({"        listen 80 default_server;"});
    line({"        server_name _;"});
    line({"        access_log off;"});
    line({"        return 444;"});
    line({"    }"});
    line({});
    line({"    server {"});
    line({"        listen 443 ssl default_server;"});
    line({"        server_name _;"});
    line({"        ssl_reject_handshake on;"});
    line({"    }"});
    line({});
    line({"    # 站点配置（由 agent 自动生成）"});
    line({"    include ", w, "/", layout::kSitesDir, "/*.conf;"});
    line({"}"});
}

}  // namespace pavix::render
