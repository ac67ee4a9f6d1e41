-- pavix_access: the access chain, run for every request to a site server.
local _M = {}

-- The chain reads the worker's current document at the moment of use, so a
-- document that the loader replaces takes effect with the next request. It
-- writes nothing to the log: a refusal is an answer, not an error.

local init = require("pavix_init")

local geo_ok, geo = pcall(require, "pavix_geo")

local ngx = ngx
local ngx_var = ngx.var
local ngx_header = ngx.header
local ngx_print = ngx.print
local ngx_exit = ngx.exit
local ngx_redirect = ngx.redirect
local ngx_time = ngx.time
local ngx_md5 = ngx.md5
local get_uri_args = ngx.req.get_uri_args
local re_match = ngx.re.match
local type = type
local tonumber = tonumber
local tostring = tostring
local floor = math.floor
local random = math.random
local huge = math.huge
local str_byte = string.byte
local str_char = string.char
local str_sub = string.sub
local str_find = string.find
local str_lower = string.lower
local format = string.format
local gsub = string.gsub
local concat = table.concat
local os_date = os.date
local io_open = io.open

local request_site = init.request_site
local ip4_to_num = init.ip4_to_num

-- State of the CC protection, shared by all workers.
local cc_dict = ngx.shared.pavix_cc

local ACME_PREFIX = "/.well-known/acme-challenge/"
local ACME_PREFIX_LEN = #ACME_PREFIX
local FORBIDDEN = "403 Forbidden"
local REFERER_HOST = [[^https?://([^/:]+)]]

local function client_ip()
    return ngx_var.remote_addr or ""
end

-- The lists arrive as matchers that the loader built from waf.ip_whitelist
-- and waf.ip_blacklist; the answer is that of scanning the list.
local function in_list(m, ip)
    if not m then
        return false
    end
    if m.exact[ip] then
        return true
    end
    local lens = m.lens
    local nlens = #lens
    if nlens == 0 and not m.any_v4 then
        return false
    end
    local num = ip4_to_num(ip)
    if not num then
        return false
    end
    if m.any_v4 then
        return true
    end
    local nets, divisors = m.nets, m.divisors
    for i = 1, nlens do
        if nets[lens[i]][floor(num / divisors[i])] then
            return true
        end
    end
    return false
end

local function deny(status, body)
    ngx.status = status
    ngx_header["Content-Type"] = "text/html; charset=utf-8"
    ngx_header["Cache-Control"] = "no-store"
    ngx_print(body)
    return ngx_exit(status)
end

-- Request-rate protection: per-visitor and site-wide limits, visitor
-- challenges and the automatic blacklist. All state lives in pavix_cc so
-- that every worker sees the same counts; each counter is created by the
-- atomic increment together with its expiry, so concurrent workers never lose
-- a count and past windows vanish without a clean-up task.

local UNAVAILABLE = "503 Service Temporarily Unavailable"
local WRONG_ANSWER = "验证码错误，请重试"

-- Settings may come as numbers or as texts holding numbers. Anything else,
-- and values no counter or expiry can use (NaN, infinities), count as 0.
local function as_number(v)
    local n = tonumber(v)
    if not n or n ~= n or n == huge or n == -huge then
        return 0
    end
    return n
end

local ACTIONS = { captcha = "captcha", ["403"] = "403", ["503"] = "503" }

-- A loaded document is replaced as a whole, never edited in place, so what
-- a site's cc table says, and the key prefixes of its site, can be worked out
-- once per table and dropped together with it.
local parsed_settings = setmetatable({}, { __mode = "k" })

local function settings_of(cc, site_id)
    local s = parsed_settings[cc]
    if s then
        return s
    end
    local sid = tostring(site_id)
    local prefix = cc.url_prefix
    s = {
        limit = as_number(cc.limit),
        window = as_number(cc.window),
        black_times = as_number(cc.black_times),
        global_limit = as_number(cc.global_limit),
        global_window = as_number(cc.global_window),
        action = ACTIONS[cc.action] or "js",
        url_prefix = (type(prefix) == "string" and prefix ~= "") and prefix or nil,
        count_prefix = "cc:" .. sid .. ":",
        site_count_prefix = "ccg:" .. sid .. ":",
        offences_prefix = "blk:" .. sid .. ":",
        blacklist_prefix = "bl:" .. sid .. ":",
    }
    parsed_settings[cc] = s
    return s
end

local HEX16 = string.rep("%02x", 16)

-- The salt guards every pass cookie and a captcha identifier guards its
-- answer, so both come from the kernel's secure generator: the seeded Lua
-- generator and the clock are guessable. The worker keeps the device open,
-- unbuffered so no bytes are ever held where another process could share
-- them, and a flood that exhausts file descriptors cannot starve it.
local urandom

local function random_hex()
    if not urandom then
        urandom = io_open("/dev/urandom", "rb")
        if not urandom then
            return nil
        end
        urandom:setvbuf("no")
    end
    local bytes = urandom:read(16)
    if not bytes or #bytes ~= 16 then
        urandom:close()
        urandom = nil
        return nil
    end
    return format(HEX16, str_byte(bytes, 1, 16))
end

-- nil only when the secure generator cannot be read; the checks that need
-- the salt then let the request pass rather than fail it.
local function salt()
    local s = cc_dict:get("__salt")
    if s then
        return s
    end
    s = random_hex()
    if s then
        cc_dict:set("__salt", s)
    end
    return s
end

-- The date text changes once a day; format it only when the day number does.
local current_day, current_day_key

local function day_key()
    local now = ngx_time()
    local day = floor(now / 86400)
    if day ~= current_day then
        current_day, current_day_key = day, os_date("!%Y%m%d", now)
    end
    return current_day_key
end

local function challenge_token(ip)
    local s = salt()
    return s and str_sub(ngx_md5(ip .. "|" .. s .. "|" .. day_key()), 1, 24)
end

local function verified(ip)
    local cookie = ngx_var.cookie_pavix_t
    -- Without a cookie there is nothing to compare: skip the salt and the digest.
    if cookie == nil then
        return false
    end
    local token = challenge_token(ip)
    return token ~= nil and cookie == token
end

local PAGE_HEAD = '<!DOCTYPE html><html><head><meta charset="utf-8">'
    .. '<meta name="robots" content="noindex"><title>'

local JS_PAGE_BEFORE_TOKEN = PAGE_HEAD .. '安全检查</title></head><body>'
    .. '<p style="font-family:sans-serif">正在进行的浏览器安全检查…</p>'
    .. '<script>document.cookie="pavix_t='
local JS_PAGE_AFTER_TOKEN = ';path=/;max-age=86400";location.reload(true);</script>'
    .. '<noscript>请启用 JavaScript 后刷新页面。</noscript></body></html>'

local function js_challenge(ip)
    local token = challenge_token(ip)
    if not token or ngx_var.cookie_pavix_t == token then
        return true
    end
    return deny(200, JS_PAGE_BEFORE_TOKEN .. token .. JS_PAGE_AFTER_TOKEN)
end

local ALPHABET = "ACDEFGHJKLMNPQRSTUVWXY3456789"
local ALPHABET_SIZE = #ALPHABET

local SVG_OPEN = '<svg xmlns="http://www.w3.org/2000/svg" width="130" height="46" viewBox="0 0 130 46">'
local SVG_LINE = '<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#9db8d8" stroke-width="1"/>'
local SVG_CHAR = '<text x="%d" y="%d" font-size="%d" fill="#%02x5f%02x" transform="rotate(%d %d %d)"'
    .. ' font-family="Arial" font-weight="bold">%s</text>'
local SVG_CLOSE = '</svg>'

local CAPTCHA_HEAD = PAGE_HEAD .. '访问验证</title></head>'
    .. '<body style="font-family:sans-serif;text-align:center;padding-top:40px;background:#f5f7fa">'
    .. '<h3>访问验证</h3>'
local CAPTCHA_PROMPT = '<p style="color:#888">请输入图中字符继续访问</p>'
local CAPTCHA_ERROR_OPEN = '<p style="color:#d9534f">'
local CAPTCHA_ERROR_CLOSE = '</p>'
local CAPTCHA_NOTICES = { [WRONG_ANSWER] = CAPTCHA_ERROR_OPEN .. WRONG_ANSWER .. CAPTCHA_ERROR_CLOSE }
local CAPTCHA_BOX_OPEN = '<div style="display:inline-block;border:1px solid #ddd;padding:8px;'
    .. 'background:#fff;border-radius:4px">'
local CAPTCHA_BEFORE_ID = '</div><form method="get" style="margin-top:14px">'
    .. '<input type="hidden" name="cc_id" value="'
local CAPTCHA_BEFORE_BACK = '"><input type="hidden" name="cc_back" value="'
local CAPTCHA_TAIL = '"><input type="text" name="cc_code" placeholder="输入验证码" required'
    .. ' style="padding:7px;width:130px"> '
    .. '<button type="submit" style="padding:7px 18px;background:#2d8cf0;color:#fff;border:0;'
    .. 'border-radius:4px;cursor:pointer">提交</button></form></body></html>'

local HTML_REFS = { ["&"] = "&amp;", ["<"] = "&lt;", [">"] = "&gt;", ['"'] = "&quot;", ["'"] = "&#39;" }

local function html_escape(s)
    return (gsub(s, "[&<>\"']", HTML_REFS))
end

local function new_answer()
    return str_char(str_byte(ALPHABET, random(ALPHABET_SIZE)), str_byte(ALPHABET, random(ALPHABET_SIZE)),
        str_byte(ALPHABET, random(ALPHABET_SIZE)), str_byte(ALPHABET, random(ALPHABET_SIZE)))
end

-- Reused for every picture: building one never yields, so no two requests
-- can be filling it at once within a worker.
local picture_parts = {}

local function captcha_picture(answer)
    local parts = picture_parts
    parts[1] = SVG_OPEN
    for n = 2, 4 do
        parts[n] = format(SVG_LINE, random(0, 120), random(4, 42), random(10, 130), random(4, 42))
    end
    for i = 1, 4 do
        local x = 10 + 28 * i
        parts[4 + i] = format(SVG_CHAR, x + random(-3, 3), 32 + random(-4, 4), random(22, 30),
            random(20, 90), random(60, 200), random(-28, 28), x, 32, str_sub(answer, i, i))
    end
    parts[9] = SVG_CLOSE
    return concat(parts, "", 1, 9)
end

local function serve_captcha(err_text)
    local id = random_hex()
    if not id then
        return true
    end
    local answer = new_answer()
    cc_dict:set("cap:" .. id, str_lower(answer), 300)
    local notice = CAPTCHA_PROMPT
    if err_text then
        notice = CAPTCHA_NOTICES[err_text] or (CAPTCHA_ERROR_OPEN .. err_text .. CAPTCHA_ERROR_CLOSE)
    end
    return deny(200, CAPTCHA_HEAD .. notice .. CAPTCHA_BOX_OPEN .. captcha_picture(answer)
        .. CAPTCHA_BEFORE_ID .. id .. CAPTCHA_BEFORE_BACK .. html_escape(ngx_var.request_uri or "/")
        .. CAPTCHA_TAIL)
end

-- Only a path on this site may follow a solved captcha. "//host" and "/\host"
-- leave it, and browsers drop tabs and line breaks inside a URL, which would
-- turn "/<tab>/host" into "//host", so control characters send the visitor
-- home as well.
local function safe_back(back)
    if type(back) ~= "string" then
        return "/"
    end
    local second = str_byte(back, 2)
    if str_byte(back, 1) ~= 47 or second == 47 or second == 92 or str_find(back, "%c") then
        return "/"
    end
    return back
end

local function captcha_verify(ip)
    local args = get_uri_args()
    local id, code = args.cc_id, args.cc_code
    if id == nil or code == nil then
        return false
    end
    -- A field sent twice or without a value does not arrive as a text and
    -- never matches an answer.
    local key = type(id) == "string" and "cap:" .. id
    local answer = key and cc_dict:get(key)
    if answer and type(code) == "string" and str_lower(code) == answer then
        cc_dict:delete(key)
        local token = challenge_token(ip)
        if token then
            ngx_header["Set-Cookie"] = "pavix_t=" .. token .. "; path=/; max-age=86400"
        end
        return ngx_redirect(safe_back(args.cc_back), 302)
    end
    return serve_captcha(WRONG_ANSWER)
end

local function apply_action(action, ip)
    if action == "403" then
        return deny(403, FORBIDDEN)
    elseif action == "503" then
        return deny(503, UNAVAILABLE)
    elseif action == "captcha" then
        if not captcha_verify(ip) then
            return serve_captcha()
        end
        return
    end
    return js_challenge(ip)
end

local function cc_check(site, site_id)
    local cc = site.cc
    if type(cc) ~= "table" or cc.enabled ~= true or not cc_dict then
        return
    end
    local s = settings_of(cc, site_id)
    local ip = client_ip()
    local black_times = s.black_times

    if black_times > 0 and cc_dict:get(s.blacklist_prefix .. ip) then
        return deny(403, FORBIDDEN)
    end

    local action = s.action
    local is_verified = verified(ip)
    local now = ngx_time()

    local global_limit, global_window = s.global_limit, s.global_window
    if not is_verified and global_limit > 0 and global_window > 0 then
        local n = cc_dict:incr(s.site_count_prefix .. floor(now / global_window), 1, 0, 2 * global_window)
        if n and n > global_limit then
            apply_action(action, ip)
        end
    end

    if is_verified then
        return
    end

    local prefix = s.url_prefix
    if prefix and str_sub(ngx_var.request_uri or "", 1, #prefix) ~= prefix then
        return
    end

    local limit, window = s.limit, s.window
    if limit <= 0 or window <= 0 then
        return
    end
    -- A window's key outlives it by one window length, so no clean-up is needed
    -- and the expiry never cuts a window short whatever moment created it.
    local n = cc_dict:incr(s.count_prefix .. ip .. ":" .. floor(now / window), 1, 0, 2 * window)
    if not n or n <= limit then
        return
    end

    if black_times > 0 then
        local offences = cc_dict:incr(s.offences_prefix .. ip, 1, 0, 3600)
        if offences and offences >= black_times then
            cc_dict:set(s.blacklist_prefix .. ip, 1, 600)
        end
    end
    return apply_action(action, ip)
end

-- Answers a pending HTTP-01 challenge; returns only when the request is not
-- that challenge.
local function acme_answer(ch)
    local token, key_auth = ch.token, ch.key_auth
    if type(token) ~= "string" or type(key_auth) ~= "string" then
        return
    end
    local uri = ngx_var.request_uri or ""
    if str_sub(uri, 1, ACME_PREFIX_LEN) ~= ACME_PREFIX then
        return
    end
    local stop = str_find(uri, "?", ACME_PREFIX_LEN + 1, true)
    local requested = str_sub(uri, ACME_PREFIX_LEN + 1, stop and stop - 1 or -1)
    if requested == "" or requested ~= token then
        return
    end
    local domain = ch.domain
    if type(domain) ~= "string" then
        domain = ""
    end
    if str_lower(ngx_var.host or "") ~= str_lower(domain) then
        return
    end
    ngx.status = 200
    ngx_header["Content-Type"] = "text/plain"
    ngx_print(key_auth, "\n")
    return ngx_exit(200)
end

local function listed(list, value)
    for i = 1, #list do
        if list[i] == value then
            return true
        end
    end
    return false
end

local function geo_check(site)
    local g = site.geo
    if not g or g.enabled ~= true or not geo_ok then
        return
    end
    if not geo.loaded() then
        local path = init.geo_db_path
        if not path or path == "" or not geo.load(path) then
            return
        end
    end
    local region = geo.search(client_ip())
    if not region or region == "" then
        return
    end

    local allow = g.mode == "allow"
    local bar1 = str_find(region, "|", 1, true)
    if bar1 then
        local country = str_sub(region, 1, bar1 - 1)
        local bar2 = str_find(region, "|", bar1 + 1, true)
        local province = str_sub(region, bar1 + 1, bar2 and bar2 - 1 or -1)

        if listed(site._geo_countries, country) or listed(site._geo_provinces, province) then
            if allow then
                return
            end
            return deny(403, FORBIDDEN)
        end
    end

    if allow then
        return deny(403, FORBIDDEN)
    end
end

local function hotlink_deny(hl)
    local url = hl.redirect_url
    -- A control byte cannot travel in a Location header; such a target is
    -- refused like any other hotlink rather than failing the request.
    if hl.action == "redirect" and url ~= "" and not str_find(url, "%c") then
        return ngx_redirect(url, 302)
    end
    return deny(403, FORBIDDEN)
end

local referer_caps = {}

local function referer_host(referer)
    if not referer or referer == "" then
        return nil
    end
    local m = re_match(str_lower(referer), REFERER_HOST, "jo", nil, referer_caps)
    return m and m[1] or nil
end

local function hotlink_check(site)
    local hl = site.hotlink
    if not hl or hl.enabled ~= true then
        return
    end
    local host = referer_host(ngx_var.http_referer)
    if not host then
        if hl.allow_empty then
            return
        end
        return hotlink_deny(hl)
    end

    local hlen = #host
    local wl = site._hl_wl
    for i = 1, #wl do
        local w = wl[i]
        if host == w then
            return
        end
        local wlen = #w
        if hlen > wlen and str_byte(host, hlen - wlen) == 46
           and str_sub(host, hlen - wlen + 1) == w then
            return
        end
    end
    return hotlink_deny(hl)
end

-- joined: the patterns as one alternation, when the loader could build one.
-- When the joined search stops at an engine limit (backtracking) one branch
-- may have blown it for the others, so the patterns are asked one by one: a
-- pattern that matches on its own must never be missed.
local function any_match(joined, patterns, subject)
    if joined then
        local found = joined:search(subject)
        if found ~= nil then
            return found
        end
    end
    for i = 1, #patterns do
        if patterns[i]:search(subject) then
            return true
        end
    end
    return false
end

function _M.access()
    local cfg = init.cfg
    if not cfg then
        return
    end
    local ch = cfg.challenge
    if type(ch) == "table" then
        acme_answer(ch)
    end

    local site = request_site()
    if not site then
        return
    end

    local ip = client_ip()
    if in_list(site._ip_wl, ip) then
        return
    end
    if in_list(site._ip_bl, ip) then
        return deny(403, FORBIDDEN)
    end

    local uri_re = site._uri_re
    if uri_re[1] and any_match(site._uri_any, uri_re, ngx_var.request_uri or "") then
        return deny(403, FORBIDDEN)
    end
    local ua_re = site._ua_re
    if ua_re[1] and any_match(site._ua_any, ua_re, ngx_var.http_user_agent or "") then
        return deny(403, FORBIDDEN)
    end

    geo_check(site)
    hotlink_check(site)
    cc_check(site, site.id)
end

return _M
