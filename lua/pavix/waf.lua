-- pavix.waf: a site's address lists and its URI and User-Agent patterns:
-- prepared when the document loads, checked on every request.
local geo = require("pavix.geo")
local hyperscan = require("pavix.hyperscan")
local memo = require("pavix.memo")
local patterns = require("pavix.patterns")
local respond = require("pavix.respond")
local values = require("pavix.values")

local ngx = ngx
local ngx_var = ngx.var
local ngx_log = ngx.log
local WARN = ngx.WARN
local unescape_uri = ngx.unescape_uri
local type = type
local tostring = tostring
local tonumber = tonumber
local setmetatable = setmetatable
local floor = math.floor
local str_byte = string.byte
local str_find = string.find
local str_format = string.format
local str_gsub = string.gsub
local str_match = string.match
local str_sub = string.sub
local ip4_to_num = geo.ip4_to_num
local compile_list = patterns.compile_list
local join = patterns.join
local reading_past_of = patterns.reading_past
local reads_past = patterns.reads_past
local concat = table.concat
local deny = respond.deny
local FORBIDDEN = respond.FORBIDDEN
local list_of = values.list

local _M = {}

-- An address list as a matcher whose cost does not grow with the list: the
-- exact entries in a set, and the ranges as sets of network numbers, one set
-- per prefix length. A network number is the address with the bits below the
-- prefix shifted out, so a client matches a range exactly when its own
-- network number for that length is in the set. The answer is the same as
-- scanning the list entry by entry.
local function ip_matcher(list)
    local exact = {}
    local nets = {}   -- prefix length -> set of network numbers
    local lens = {}   -- the prefix lengths present, 1..32
    local any_v4 = false
    for i = 1, #list do
        local entry = tostring(list[i])
        exact[entry] = true
        local base, bits = str_match(entry, "^(.*)/(%d+)$")
        if base then
            local n = tonumber(bits)
            local num = ip4_to_num(base)
            -- A base with a group above 255 is no address: such an entry
            -- covers nothing.
            if n <= 32 and num then
                if n == 0 then
                    any_v4 = true
                else
                    local set = nets[n]
                    if not set then
                        set = {}
                        nets[n] = set
                        lens[#lens + 1] = n
                    end
                    set[floor(num / 2 ^ (32 - n))] = true
                end
            end
        end
    end
    local divisors = {}
    for i = 1, #lens do
        divisors[i] = 2 ^ (32 - lens[i])
    end
    return {
        exact = exact,
        any_v4 = any_v4,
        lens = lens,
        divisors = divisors,
        nets = nets,
    }
end

-- The address last read as a number: the whitelist and the blacklist ask
-- for the same client's, and a client's requests come in runs.
local last_ip, last_num

local function number_of(ip)
    if ip ~= last_ip then
        last_ip, last_num = ip, ip4_to_num(ip)
    end
    return last_num
end

-- Whether a range of m covers the IPv4 address num.
local function in_ranges(m, num)
    local lens, nets, divisors = m.lens, m.nets, m.divisors
    for i = 1, #lens do
        if nets[lens[i]][floor(num / divisors[i])] then
            return true
        end
    end
    return false
end

-- The ranges' answers by matcher and client; addresses are short texts.
local range_answers = memo.new(4096, 64)

-- Whether an entry of the list that m was built from covers ip.
local function in_list(m, ip)
    if not m then
        return false
    end
    if m.exact[ip] then
        return true
    end
    if m.lens[1] == nil and not m.any_v4 then
        return false
    end
    if m.any_v4 then
        return number_of(ip) ~= nil
    end
    -- a kept answer needs no number of the address
    local found = range_answers:get(m, ip)
    if found == nil then
        local num = number_of(ip)
        found = num ~= nil and in_ranges(m, num)
        range_answers:put(m, ip, found)
    end
    return found
end

-- Where the agent leaves the compiled pattern lists ("<conf>/hs/").
local pattern_dir = ""

function _M.set_pattern_directory(dir)
    pattern_dir = dir
end

-- A list's patterns are searched by the linear-time engine, from the file
-- the agent compiled for the list; the patterns that engine refuses, and
-- every pattern when the engine or the file is missing, by PCRE, with its
-- match limit. Returns the engine's database (nil when it has none) and the
-- PCRE patterns; what fell back is appended to `slow` for the log.
local function prepare_list(list, kind, broken, slow)
    if not list[1] then
        return nil, {}
    end
    local pcre = list
    local db
    if hyperscan.engine() then
        local compiled, err = hyperscan.load(pattern_dir, list)
        if compiled then
            db = compiled.db and compiled
            local refused = compiled.refused
            if db and db.src == nil then
                -- What the log names when a scan fails, and whether a text's
                -- front part needs a search of its own (see uri_blocked).
                local in_db = {}
                db.reads_past = false
                for i = 1, #list do
                    if not refused[i] then
                        local src = tostring(list[i])
                        in_db[#in_db + 1] = src
                        db.reads_past = db.reads_past or reads_past(src)
                    end
                end
                db.src = concat(in_db, " | ")
            end
            pcre = {}
            for i = 1, #list do
                if refused[i] then
                    pcre[#pcre + 1] = list[i]
                end
            end
            local re = compile_list(pcre, kind, broken)
            for i = 1, #re do
                local src = re[i].src
                for j = 1, #list do
                    if refused[j] and tostring(list[j]) == src then
                        slow[#slow + 1] = { kind = kind, src = src, err = refused[j] }
                        break
                    end
                end
            end
            return db, re
        end
        slow[#slow + 1] = { kind = kind, err = err }
    end
    return nil, compile_list(pcre, kind, broken)
end

-- The site's waf part: its lists made lists, the address lists as
-- matchers, the patterns compiled (those that do not compile left out and
-- kept for the log) and joined.
function _M.prepare(site)
    local waf = site.waf
    if type(waf) ~= "table" then
        waf = {}
        site.waf = waf
    end

    local broken, slow = {}, {}
    site._uri_hs, site._uri_re = prepare_list(list_of(waf.uri_blacklist), "uri", broken, slow)
    site._ua_hs, site._ua_re = prepare_list(list_of(waf.ua_blacklist), "ua", broken, slow)
    site._broken_re = broken[1] and broken or nil
    site._slow_re = slow[1] and slow or nil
    site._uri_any = join(site._uri_re)
    site._ua_any = join(site._ua_re)

    waf.ip_blacklist = list_of(waf.ip_blacklist)
    waf.ip_whitelist = list_of(waf.ip_whitelist)
    site._ip_bl = ip_matcher(waf.ip_blacklist)
    site._ip_wl = ip_matcher(waf.ip_whitelist)
end

-- How the log names a site's pattern lists.
local LIST_NAME = { uri = "URI 黑名单规则", ua = "UA 黑名单规则" }

-- Document texts quoted in the error log: a line break or other control
-- byte in them would let the document forge log lines of its own.
local function escape_control(c)
    return str_format("\\x%02x", str_byte(c))
end

local function log_text(value)
    return (str_gsub(tostring(value), "%c", escape_control))
end

-- The number of the document in force, counted by loaded().
local load = 0

-- Called when a document comes into force. A site unchanged by a load keeps
-- its prepared table, so the patterns it left out are told from there: the
-- operator hears of each one at every load that puts it in force.
function _M.loaded(sites)
    load = load + 1
    local any_pattern = false
    for i = 1, #sites do
        local site = sites[i]
        if type(site) == "table" then
            any_pattern = any_pattern or site._uri_hs or site._ua_hs or site._uri_re[1] or site._ua_re[1]
            local broken = site._broken_re
            if broken then
                for j = 1, #broken do
                    local b = broken[j]
                    ngx_log(WARN, "pavix: 站点 #", log_text(site.id), " 的", LIST_NAME[b.kind], " \"",
                            log_text(b.src), "\" 无法编译（", log_text(b.err), "），已忽略该规则")
                end
            end
            local slow = site._slow_re
            if slow then
                for j = 1, #slow do
                    local s = slow[j]
                    if s.src then
                        ngx_log(WARN, "pavix: 站点 #", log_text(site.id), " 的", LIST_NAME[s.kind], " \"",
                                log_text(s.src), "\" 不能用 Hyperscan 搜索（", log_text(s.err),
                                "），改用 PCRE：长请求仍可能耗费大量 CPU，超出匹配上限时按命中拒绝")
                    else
                        ngx_log(WARN, "pavix: 站点 #", log_text(site.id), " 的", LIST_NAME[s.kind],
                                "没有可用的 Hyperscan 编译文件（", log_text(s.err), "），全部改用 PCRE")
                    end
                end
            end
        end
    end
    local engine, err = hyperscan.engine()
    if any_pattern and not engine then
        ngx_log(WARN, "pavix: 无法加载 Hyperscan（", log_text(err), "），URI 与 UA 黑名单规则全部改用 PCRE：",
                "长请求仍可能耗费大量 CPU，超出匹配上限时按命中拒绝")
    end
end

-- A search that gives up is taken as a match: a visitor who can push a
-- pattern into the engine's limit must not get past it that way. The
-- operator hears of each such pattern once per document load.
local function gave_up(site, kind, pattern, code)
    -- A site unchanged by a load keeps its compiled patterns: the load's
    -- number, not a flag, says whether this load has warned.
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
local function any_match(site, kind, joined, list, subject)
    if joined then
        local found, code = joined:search(subject)
        if found ~= nil then
            return found
        end
        if joined == list[1] then
            gave_up(site, kind, joined, code)
            return true
        end
    end
    for i = 1, #list do
        local p = list[i]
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

-- The engine's answers by database and text: for a whole text, and for
-- the path in front of a request URI, which the URI decides alone. A
-- failed scan is not kept.
local text_answers = memo.new(4096, 512)
local path_answers = memo.new(4096, 512)

local function scan(db, subject, len)
    local answers = len and path_answers or text_answers
    local found = answers:get(db, subject)
    if found ~= nil then
        return found
    end
    local code
    found, code = db:search(subject, len)
    if found ~= nil then
        answers:put(db, subject, found)
    end
    return found, code
end

-- Whether a pattern of the site's list occurs in subject, or in its first
-- len bytes when len is given: the linear-time engine's database first,
-- then the patterns left to PCRE. A failed scan counts as found, as a
-- search that gives up does.
local function list_match(site, kind, db, joined, list, subject, len)
    if db then
        local found, code = scan(db, subject, len)
        if found ~= false then
            if found == nil then
                gave_up(site, kind, db, code)
            end
            return true
        end
    end
    if list[1] == nil then
        return false
    end
    return any_match(site, kind, joined, list, len and str_sub(subject, 1, len) or subject)
end

-- Per compiled URI list: the patterns that must still be asked about the
-- path once the whole URI, which begins with it, was searched.
local reading_past = setmetatable({}, { __mode = "k" })

local function path_patterns(list)
    local t = reading_past[list]
    if not t then
        local past, joined = reading_past_of(list)
        t = { list = past, joined = joined }
        reading_past[list] = t
    end
    return t
end

local SLASH = str_byte("/")

-- Whether text occurs within the first n bytes of s.
local function within(s, text, n)
    local at = str_find(s, text, 1, true)
    return at ~= nil and at + #text - 1 <= n
end

-- The URI patterns meet every spelling of the request that matters: the
-- request URI as sent, the path that nginx routes by and the origin will
-- read (percent-decoded, dot segments resolved, slashes merged), and that
-- path with the decoded query ("+" read as a space). A spelling equal to
-- one already searched is not searched again, and a path sent as nginx
-- reads it is asked only of the patterns that a query after it can hide.
-- The path as sent is searched where it stands, the front of the request
-- URI, rather than copied out of it.
local function uri_blocked(site, list)
    local joined = site._uri_any
    local db = site._uri_hs
    local raw = ngx_var.request_uri or ""
    if list_match(site, "uri", db, joined, list, raw) then
        return true
    end
    local q = str_find(raw, "?", 1, true)
    local path_len = q and q - 1 or #raw
    local path
    -- Only these let nginx's path differ from the one sent; a request line
    -- without a path ("http://host?q") is routed and proxied as "/".
    if str_byte(raw, 1) ~= SLASH or within(raw, "%", path_len) or within(raw, "/.", path_len)
       or within(raw, "//", path_len) or within(raw, "#", path_len) then
        path = ngx_var.uri or ""
        if path ~= raw and list_match(site, "uri", db, joined, list, path) then
            return true
        end
    elseif q then
        local t = path_patterns(list)
        if list_match(site, "uri", db and db.reads_past and db, t.joined, t.list, raw, path_len) then
            return true
        end
        -- A query without "+" or escapes reads as sent: its spelling would
        -- be the request URI again.
        if not str_find(raw, "+", q + 1, true) and not str_find(raw, "%", q + 1, true) then
            return false
        end
        path = str_sub(raw, 1, path_len)
    end
    if not q then
        return false
    end
    local query = str_sub(raw, q + 1)
    if str_find(query, "+", 1, true) then
        query = str_gsub(query, "%+", " ")
    end
    if str_find(query, "%", 1, true) then
        query = unescape_uri(query)
    end
    local full = path .. "?" .. query
    return full ~= raw and list_match(site, "uri", db, joined, list, full)
end

-- Whether the site's address whitelist covers ip: such a client skips
-- every later check.
function _M.whitelisted(site, ip)
    return in_list(site._ip_wl, ip)
end

-- The address blacklist, then the URI patterns, then the User-Agent
-- patterns: each refuses the request; returns when none does.
function _M.check(site, ip)
    if in_list(site._ip_bl, ip) then
        return deny(403, FORBIDDEN)
    end
    local uri_re = site._uri_re
    if (uri_re[1] or site._uri_hs) and uri_blocked(site, uri_re) then
        return deny(403, FORBIDDEN)
    end
    local ua_re, ua_hs = site._ua_re, site._ua_hs
    if (ua_re[1] or ua_hs)
       and list_match(site, "ua", ua_hs, site._ua_any, ua_re, ngx_var.http_user_agent or "") then
        return deny(403, FORBIDDEN)
    end
end

return _M
