-- pavix_access: the access chain, run for every request to a site server.
local _M = {}

-- The chain reads the worker's current document at the moment of use, so a
-- document that the loader replaces takes effect with the next request. It
-- writes nothing to the log: a refusal is an answer, not an error.

local init = require("pavix_init")

local geo = require("pavix_geo")

local ngx = ngx
local ngx_var = ngx.var
local ngx_header = ngx.header
local ngx_print = ngx.print
local ngx_exit = ngx.exit
local ngx_redirect = ngx.redirect
local ngx_time = ngx.time
local ngx_md5 = ngx.md5
local get_uri_args = ngx.req.get_uri_args
local unescape_uri = ngx.unescape_uri
local re_match = ngx.re.match
local type = type
local tonumber = tonumber
local tostring = tostring
local floor = math.floor
local random = math.random
local huge = math.huge
local str_byte = string.byte
local str_sub = string.sub
local str_find = string.find
local str_lower = string.lower
local format = string.format
local gsub = string.gsub
local concat = table.concat
local os_date = os.date
local io_open = io.open

local request_site = init.request_site
local ip4_to_num = geo.ip4_to_num
local patterns_reading_past = init.patterns_reading_past
local BLACKLIST_KEY = init.BLACKLIST_KEY

-- State of the CC protection, shared by all workers. Counters and captchas
-- live in pavix_cc, where a flood of new keys pushes out the oldest ones;
-- the salt and the blacklist live in pavix_cfg, which is only ever written
-- without evicting, so no flood can free a blacklisted address or void the
-- pass cookies.
local cc_dict = ngx.shared.pavix_cc
local cfg_dict = ngx.shared.pavix_cfg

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
-- challenges and the automatic blacklist. All state lives in shared
-- dictionaries so that every worker sees the same counts; each counter is
-- created by the atomic increment together with its expiry, so concurrent
-- workers never lose a count and past windows vanish without a clean-up task.

local ngx_log = ngx.log
local WARN = ngx.WARN
local sin, cos, rad, sqrt = math.sin, math.cos, math.rad, math.sqrt
local select, ipairs = select, ipairs

local UNAVAILABLE = "503 Service Temporarily Unavailable"
local WRONG_ANSWER = "验证码错误，请重试"

local CC_EVICTING = "pavix: 共享内存 pavix_cc 已满，正在淘汰未到期的访问计数和验证码"
local BLACKLIST_FULL = "pavix: 共享内存 pavix_cfg 已满，新的黑名单条目无法保存，直到旧条目到期"
-- the marks that each line was written, one per dictionary
local CC_EVICTING_MARK = "warned:pavix_cc"
local BLACKLIST_FULL_MARK = "warned:pavix_cfg"

-- A full dictionary is a state that lasts, and during a flood every request
-- would report it: one line a minute for the node says as much. The mark
-- that the line was written lives in the other dictionary, which has room
-- for it: pavix_cfg never evicts it, pavix_cc evicts to make room. The
-- worker's own clock keeps the mark from being asked on every request; when
-- the mark cannot be stored either, each worker still writes the line once a
-- minute.
local quiet_until = {}

local function warn_each_minute(marks, mark, text)
    local now = ngx_time()
    if (quiet_until[mark] or 0) > now then
        return
    end
    quiet_until[mark] = now + 60
    local add = marks == cfg_dict and marks.safe_add or marks.add
    local ok, err = add(marks, mark, true, 60)
    if ok or err ~= "exists" then
        ngx_log(WARN, text)
    end
end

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
        blacklist_prefix = BLACKLIST_KEY .. sid .. ":",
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

local function random_bytes(n)
    if not urandom then
        urandom = io_open("/dev/urandom", "rb")
        if not urandom then
            return nil
        end
        urandom:setvbuf("no")
    end
    local bytes = urandom:read(n)
    if not bytes or #bytes ~= n then
        urandom:close()
        urandom = nil
        return nil
    end
    return bytes
end

local function random_hex()
    local bytes = random_bytes(16)
    return bytes and format(HEX16, str_byte(bytes, 1, 16))
end

-- The salt's key in pavix_cfg.
local SALT_KEY = "__salt"

-- The first salt stored stands: a worker that loses the race to store one
-- takes the winner's, so no pass token made in that moment goes stale. nil
-- only when the secure generator cannot be read or pavix_cfg has no room;
-- the checks that need the salt then let the request pass rather than fail
-- it.
local function salt()
    local s = cfg_dict:get(SALT_KEY)
    if s then
        return s
    end
    s = random_hex()
    if not s then
        return nil
    end
    local ok, err = cfg_dict:safe_add(SALT_KEY, s)
    if ok then
        return s
    end
    return err == "exists" and cfg_dict:get(SALT_KEY) or nil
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
-- An answer is kept as a number below ANSWERS: its characters are the digits
-- in base ALPHABET_SIZE, the first one the most significant.
local ANSWERS = ALPHABET_SIZE ^ 4
local ID_LEN = 32

-- The place of each answer character in ALPHABET, from 0, in either case.
local CHAR_INDEX = {}
for i = 1, ALPHABET_SIZE do
    local c = str_sub(ALPHABET, i, i)
    CHAR_INDEX[str_byte(c)] = i - 1
    CHAR_INDEX[str_byte(str_lower(c))] = i - 1
end

-- Like the identifier, the answer comes from the kernel's generator: the
-- worker's seeded generator could be replayed from a few solved pictures.
-- Bytes from FAIR_BYTES up would favour the first characters and are drawn
-- again.
local FAIR_BYTES = ALPHABET_SIZE * floor(256 / ALPHABET_SIZE)

local function new_answer()
    local answer, got = 0, 0
    while got < 4 do
        local bytes = random_bytes(8)
        if not bytes then
            return nil
        end
        for i = 1, 8 do
            local b = str_byte(bytes, i)
            if b < FAIR_BYTES and got < 4 then
                answer = answer * ALPHABET_SIZE + b % ALPHABET_SIZE
                got = got + 1
            end
        end
    end
    return answer
end

-- nil for anything but four answer characters.
local function answer_number(code)
    if type(code) ~= "string" or #code ~= 4 then
        return nil
    end
    local n = 0
    for i = 1, 4 do
        local d = CHAR_INDEX[str_byte(code, i)]
        if not d then
            return nil
        end
        n = n * ALPHABET_SIZE + d
    end
    return n
end

-- The picture draws each character from a small stroke font instead of
-- writing it as text, so the answer is nowhere in the document. A glyph is a
-- list of strokes drawn on a grid 10 wide and 14 high (y downwards), curves
-- as elliptic arcs; the points are worked out here once, centred on the
-- glyph's middle and scaled to a height of 1.
local function arc(cx, cy, rx, ry, from, to, steps)
    local points = {}
    for k = 0, steps do
        local a = rad(from + (to - from) * k / steps)
        points[2 * k + 1] = cx + rx * cos(a)
        points[2 * k + 2] = cy + ry * sin(a)
    end
    return points
end

-- A stroke from coordinates and arcs, in drawing order.
local function stroke(...)
    local out = {}
    for i = 1, select("#", ...) do
        local piece = select(i, ...)
        if type(piece) == "table" then
            for k = 1, #piece do
                out[#out + 1] = piece[k]
            end
        else
            out[#out + 1] = piece
        end
    end
    return out
end

-- A glyph turned half a circle about its middle: the 6 gives the 9.
local function turned(strokes)
    local out = {}
    for k, src in ipairs(strokes) do
        local points = {}
        for j = 1, #src, 2 do
            points[j], points[j + 1] = 10 - src[j], 14 - src[j + 1]
        end
        out[k] = points
    end
    return out
end

local P_BOWL = stroke(0, 14, 0, 0, arc(6, 3.6, 4, 3.6, -90, 90, 6), 0, 7.2)
local SIX = { stroke(arc(5.4, 7, 4.6, 7, -55, -250, 8), arc(5, 10, 5, 4, 110, -190, 10)) }

local FONT = {
    A = { stroke(0, 14, 5, 0, 10, 14), stroke(1.8, 9, 8.2, 9) },
    C = { stroke(arc(5, 7, 5, 7, -45, -315, 12)) },
    D = { stroke(0, 0, 0, 14, arc(4, 7, 6, 7, 90, -90, 8), 0, 0) },
    E = { stroke(10, 0, 0, 0, 0, 14, 10, 14), stroke(0, 7, 7, 7) },
    F = { stroke(10, 0, 0, 0, 0, 14), stroke(0, 7, 7, 7) },
    G = { stroke(arc(5, 7, 5, 7, -40, -320, 12), 10, 8, 6, 8) },
    H = { stroke(0, 0, 0, 14), stroke(10, 0, 10, 14), stroke(0, 7, 10, 7) },
    J = { stroke(10, 0, arc(5.5, 9.5, 4.5, 4.5, 0, 160, 6)) },
    K = { stroke(0, 0, 0, 14), stroke(10, 0, 0, 9.5), stroke(3.6, 6.1, 10, 14) },
    L = { stroke(0, 0, 0, 14, 10, 14) },
    M = { stroke(0, 14, 0, 0, 5, 9, 10, 0, 10, 14) },
    N = { stroke(0, 14, 0, 0, 10, 14, 10, 0) },
    P = { P_BOWL },
    Q = { stroke(arc(5, 7, 5, 7, -90, 270, 16)), stroke(6, 10, 10.5, 14.5) },
    R = { P_BOWL, stroke(5, 7.2, 10, 14) },
    S = { stroke(arc(5, 3.7, 4.6, 3.7, -20, -270, 7), arc(5, 10.7, 5, 3.3, -90, 160, 8)) },
    T = { stroke(0, 0, 10, 0), stroke(5, 0, 5, 14) },
    U = { stroke(0, 0, arc(5, 9, 5, 5, 180, 0, 8), 10, 0) },
    V = { stroke(0, 0, 5, 14, 10, 0) },
    W = { stroke(0, 0, 2.5, 14, 5, 4, 7.5, 14, 10, 0) },
    X = { stroke(0, 0, 10, 14), stroke(10, 0, 0, 14) },
    Y = { stroke(0, 0, 5, 7), stroke(10, 0, 5, 7, 5, 14) },
    ["3"] = { stroke(arc(5, 3.6, 4.6, 3.6, -160, 90, 8), arc(5, 10.6, 5, 3.4, -90, 160, 8)) },
    ["4"] = { stroke(7.5, 14, 7.5, 0, 0, 10, 10, 10) },
    ["5"] = { stroke(9.5, 0, 1.2, 0, 0.6, 6.4, arc(5, 9.6, 5, 4.4, -130, 160, 10)) },
    ["6"] = SIX,
    ["7"] = { stroke(0, 0, 10, 0, 3.5, 14) },
    ["8"] = { stroke(arc(5, 3.5, 4.2, 3.5, 90, -270, 12)), stroke(arc(5, 10.5, 5, 3.5, -90, 270, 14)) },
    ["9"] = turned(SIX),
}

-- GLYPHS[place in ALPHABET + 1]
local GLYPHS = {}
for i = 1, ALPHABET_SIZE do
    local strokes = {}
    for k, src in ipairs(FONT[str_sub(ALPHABET, i, i)]) do
        local points = {}
        for j = 1, #src, 2 do
            points[j], points[j + 1] = (src[j] - 5) / 14, (src[j + 1] - 7) / 14
        end
        strokes[k] = points
    end
    GLYPHS[i] = strokes
end

local SVG_OPEN = '<svg xmlns="http://www.w3.org/2000/svg" width="130" height="46" viewBox="0 0 130 46">'
local SVG_LINE = '<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#9db8d8" stroke-width="1"/>'
local SVG_GLYPH = '<path d="%s" fill="none" stroke="#%02x5f%02x" stroke-width="%.1f"'
    .. ' stroke-linecap="round" stroke-linejoin="round"/>'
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

-- Reused for every picture: building one never yields, so no two requests
-- can be filling them at once within a worker.
local picture_parts = {}
local path_parts = {}

-- One character as the outline of a path: scaled, sheared and turned about
-- its middle, bent by a wave that runs through the whole picture and shaken
-- point by point, so that no two pictures of a character are alike. Each
-- line of the font is cut into pieces of a length drawn anew for every
-- character, so how many points a stroke has tells nothing of which
-- character it belongs to: with the font's own points, counting them named
-- most characters without looking at the picture at all.
local function glyph_path(strokes, cx, cy, wave_height, wave_step, wave_start)
    local height = random(17, 23)
    local sx = height * (0.85 + 0.25 * random())
    local sy = height * (0.9 + 0.15 * random())
    local shear = 0.5 * random() - 0.25
    local angle = rad(random(-22, 22))
    local c, s = cos(angle), sin(angle)
    local piece = 0.09 + 0.08 * random()
    -- Coordinates go in as numbers rounded to tenths, which concat writes
    -- out without a format call per point.
    local parts, n = path_parts, 0
    for k = 1, #strokes do
        local points = strokes[k]
        local last = #points - 1
        parts[n + 1] = "M"
        n = n + 1
        for j = 1, last, 2 do
            local x0, y0 = points[j], points[j + 1]
            local dx, dy, pieces = 0, 0, 1
            if j < last then
                dx, dy = points[j + 2] - x0, points[j + 3] - y0
                pieces = floor(sqrt(dx * dx + dy * dy) / piece + random())
                if pieces < 1 then
                    pieces = 1
                end
                dx, dy = dx / pieces, dy / pieces
            end
            for q = 0, j < last and pieces - 1 or 0 do
                local v = (y0 + q * dy) * sy
                local u = (x0 + q * dx) * sx + shear * v
                local x = cx + u * c - v * s + random() - 0.5
                local y = cy + u * s + v * c + random() - 0.5 + wave_height * sin(x * wave_step + wave_start)
                if parts[n] ~= "M" then
                    n = n + 1
                    parts[n] = " "
                end
                parts[n + 1], parts[n + 2], parts[n + 3] = floor(x * 10 + 0.5) / 10, " ", floor(y * 10 + 0.5) / 10
                n = n + 3
            end
        end
    end
    return concat(parts, "", 1, n)
end

local function captcha_picture(answer)
    local parts = picture_parts
    parts[1] = SVG_OPEN
    for n = 2, 4 do
        parts[n] = format(SVG_LINE, random(0, 120), random(4, 42), random(10, 130), random(4, 42))
    end
    local wave_height, wave_step, wave_start = 0.6 + random(), 0.1 + 0.08 * random(), 6.28 * random()
    local rest = answer
    for i = 4, 1, -1 do
        local place = rest % ALPHABET_SIZE
        rest = (rest - place) / ALPHABET_SIZE
        local d = glyph_path(GLYPHS[place + 1], 23 + 28 * (i - 1) + random(-3, 3), 23 + random(-3, 3),
            wave_height, wave_step, wave_start)
        parts[4 + i] = format(SVG_GLYPH, d, random(20, 90), random(60, 200), 2 + 0.8 * random())
    end
    parts[9] = SVG_CLOSE
    return concat(parts, "", 1, 9)
end

-- An answer is stored under its identifier and the address it was issued
-- to, so it can be given only from there. The identifier's fixed length
-- keeps a submitted one from reaching into the address part of a key.
local function captcha_key(id, ip)
    return "cap:" .. id .. ":" .. ip
end

local function serve_captcha(ip, err_text)
    local id = random_hex()
    local answer = id and new_answer()
    if not answer then
        return true
    end
    local _, _, evicted = cc_dict:set(captcha_key(id, ip), answer, 300)
    if evicted then
        warn_each_minute(cfg_dict, CC_EVICTING_MARK, CC_EVICTING)
    end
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

-- An identifier takes one answer, right or wrong. Claiming it adds ANSWERS
-- to the stored number in one atomic step, so of all the submissions of one
-- identifier, even those racing in other workers, only the first sees a
-- number below twice ANSWERS.
local function captcha_verify(ip)
    local args = get_uri_args()
    local id, code = args.cc_id, args.cc_code
    if id == nil or code == nil then
        return false
    end
    -- A field sent twice or without a value does not arrive as a text and
    -- never matches an answer.
    if type(id) == "string" and #id == ID_LEN then
        local key = captcha_key(id, ip)
        local claimed = cc_dict:incr(key, ANSWERS)
        if claimed then
            cc_dict:delete(key)
            if claimed < 2 * ANSWERS and claimed - ANSWERS == answer_number(code) then
                local token = challenge_token(ip)
                if token then
                    ngx_header["Set-Cookie"] = "pavix_t=" .. token .. "; path=/; max-age=86400"
                end
                return ngx_redirect(safe_back(args.cc_back), 302)
            end
        end
    end
    return serve_captcha(ip, WRONG_ANSWER)
end

local function apply_action(action, ip)
    if action == "403" then
        return deny(403, FORBIDDEN)
    elseif action == "503" then
        return deny(503, UNAVAILABLE)
    elseif action == "captcha" then
        if not captcha_verify(ip) then
            return serve_captcha(ip)
        end
        return
    end
    return js_challenge(ip)
end

-- The increments that create keys in pavix_cc, saying when making room
-- pushed out keys that had not yet lapsed.
local function count(key, ttl)
    local n, _, evicted = cc_dict:incr(key, 1, 0, ttl)
    if evicted then
        warn_each_minute(cfg_dict, CC_EVICTING_MARK, CC_EVICTING)
    end
    return n
end

-- The salt is made before the first blacklist entry, so pavix_cfg filled
-- with entries never leaves the node without one. A full pavix_cfg keeps the
-- entries it holds and refuses the new one: that address is not blacklisted,
-- but its requests over the limit still get the action.
local function blacklist(key)
    salt()
    local ok, err = cfg_dict:safe_set(key, 1, 600)
    if not ok and err == "no memory" then
        warn_each_minute(cc_dict, BLACKLIST_FULL_MARK, BLACKLIST_FULL)
    end
end

local function cc_check(site, site_id)
    local cc = site.cc
    if type(cc) ~= "table" or cc.enabled ~= true or not cc_dict or not cfg_dict then
        return
    end
    local s = settings_of(cc, site_id)
    local ip = client_ip()
    local black_times = s.black_times

    if black_times > 0 and cfg_dict:get(s.blacklist_prefix .. ip) then
        return deny(403, FORBIDDEN)
    end

    local action = s.action
    local is_verified = verified(ip)
    local now = ngx_time()

    local global_limit, global_window = s.global_limit, s.global_window
    if not is_verified and global_limit > 0 and global_window > 0 then
        local n = count(s.site_count_prefix .. floor(now / global_window), 2 * global_window)
        if n and n > global_limit then
            apply_action(action, ip)
        end
    end

    if is_verified then
        return
    end

    -- The path nginx routes by: "//api", "/%61pi" and "/./api" are "/api".
    local prefix = s.url_prefix
    if prefix and str_sub(ngx_var.uri or "", 1, #prefix) ~= prefix then
        return
    end

    local limit, window = s.limit, s.window
    if limit <= 0 or window <= 0 then
        return
    end
    -- A window's key outlives it by one window length, so no clean-up is needed
    -- and the expiry never cuts a window short whatever moment created it.
    local n = count(s.count_prefix .. ip .. ":" .. floor(now / window), 2 * window)
    if not n or n <= limit then
        return
    end

    if black_times > 0 then
        local offences = count(s.offences_prefix .. ip, 3600)
        if offences and offences >= black_times then
            blacklist(s.blacklist_prefix .. ip)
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
    if not g or g.enabled ~= true then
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

-- A search that gives up is taken as a match: a visitor who can push a
-- pattern into the engine's limit must not get past it that way. The
-- operator hears of each such pattern once per document load.
local LIST_NAME = init.PATTERN_LIST_NAME
local log_text = init.log_text

local function gave_up(site, kind, pattern, code)
    -- A site unchanged by a load keeps its compiled patterns: the load's
    -- number, not a flag, says whether this load has warned.
    local load = init.loads
    if pattern.warned == load then
        return
    end
    pattern.warned = load
    ngx_log(WARN, "pavix: 站点 #", log_text(site.id), " 的", LIST_NAME[kind], " \"", log_text(pattern.src),
            "\" 超出正则引擎的限制而放弃搜索（错误码 ", code, "），按命中拒绝请求；本次加载内不再提示")
end

-- joined: the patterns as one alternation, when the loader could build one.
-- The joined search spends its limit on all branches at once, so when it
-- gives up the patterns are asked one by one: the answer is the one each
-- pattern gives on its own.
local function any_match(site, kind, joined, patterns, subject)
    if joined then
        local found, code = joined:search(subject)
        if found ~= nil then
            return found
        end
        if joined == patterns[1] then
            gave_up(site, kind, joined, code)
            return true
        end
    end
    for i = 1, #patterns do
        local p = patterns[i]
        local found, code = p:search(subject)
        if found then
            return true
        end
        if found == nil then
            gave_up(site, kind, p, code)
            return true
        end
    end
    return false
end

-- Per compiled URI list: the patterns that must still be asked about the
-- path once the whole URI, which begins with it, was searched.
local reading_past = setmetatable({}, { __mode = "k" })

local function path_patterns(patterns)
    local t = reading_past[patterns]
    if not t then
        local list, joined = patterns_reading_past(patterns)
        t = { list = list, joined = joined }
        reading_past[patterns] = t
    end
    return t
end

-- The URI patterns meet every spelling of the request that matters: the
-- request URI as sent, the path that nginx routes by and the origin will
-- read (percent-decoded, dot segments resolved, slashes merged), and that
-- path with the decoded query ("+" read as a space). A spelling equal to
-- one already searched is not searched again, and a path sent as nginx
-- reads it is asked only of the patterns that a query after it can hide.
local function uri_blocked(site, patterns)
    local joined = site._uri_any
    local raw = ngx_var.request_uri or ""
    if any_match(site, "uri", joined, patterns, raw) then
        return true
    end
    local q = str_find(raw, "?", 1, true)
    local path = q and str_sub(raw, 1, q - 1) or raw
    -- Only these let nginx's path differ from the one sent.
    if str_find(path, "%", 1, true) or str_find(path, "/.", 1, true) or str_find(path, "//", 1, true)
       or str_find(path, "#", 1, true) then
        path = ngx_var.uri or ""
        if path ~= raw and any_match(site, "uri", joined, patterns, path) then
            return true
        end
    elseif q then
        local t = path_patterns(patterns)
        if t.list[1] and any_match(site, "uri", t.joined, t.list, path) then
            return true
        end
    end
    if not q then
        return false
    end
    local query = str_sub(raw, q + 1)
    if str_find(query, "+", 1, true) then
        query = gsub(query, "%+", " ")
    end
    if str_find(query, "%", 1, true) then
        query = unescape_uri(query)
    end
    local full = path .. "?" .. query
    return full ~= raw and any_match(site, "uri", joined, patterns, full)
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
    if uri_re[1] and uri_blocked(site, uri_re) then
        return deny(403, FORBIDDEN)
    end
    local ua_re = site._ua_re
    if ua_re[1] and any_match(site, "ua", site._ua_any, ua_re, ngx_var.http_user_agent or "") then
        return deny(403, FORBIDDEN)
    end

    geo_check(site)
    hotlink_check(site)
    cc_check(site, site.id)
end

return _M
