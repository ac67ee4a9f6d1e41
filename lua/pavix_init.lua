-- pavix_init: reads the scripts' copy of the configuration document, keeps it
-- current without a server reload, and routes host names to sites.
--
-- Every worker holds its own copy of the document. A load builds a complete
-- new document and makes it current with one assignment, so a request never
-- sees a half-built one.

local cjson = require("cjson.safe")
local ffi = require("ffi")
local core_regex = require("resty.core.regex")

local ngx = ngx
local ngx_log = ngx.log
local ERR = ngx.ERR
local NOTICE = ngx.NOTICE
local WARN = ngx.WARN
local md5 = ngx.md5
local re_compile = core_regex.re_match_compile
local re_exec = ffi.C.ngx_http_lua_ffi_exec_regex
local timer_at = ngx.timer.at
local io_open = io.open
local type = type
local tostring = tostring
local tonumber = tonumber
local setmetatable = setmetatable
local floor = math.floor
local str_byte = string.byte
local str_sub = string.sub
local str_lower = string.lower
local str_match = string.match
local str_find = string.find
local concat = table.concat
local decode = cjson.decode

local _M = {
    cfg = nil,
    cfg_path = "",
    _fp = "",
    geo_db_path = "",
}

local POLL_INTERVAL = 1

local function arr(v)
    if type(v) == "table" then
        return v
    end
    return {}
end

local null = cjson.null

-- JSON null counts as a missing value.
local function absent(v)
    return v == nil or v == null
end

-- Four groups of decimal digits joined by ".", nothing else. Groups are not
-- range checked here; callers that need a real address check that
-- themselves. Written as a byte loop so the JIT compiles it: it runs for
-- every request that meets an address list.
local function ip4_to_num(ip)
    if type(ip) ~= "string" then
        return nil
    end
    local len = #ip
    local num, group, digits, dots = 0, 0, 0, 0
    for i = 1, len do
        local c = str_byte(ip, i)
        if c >= 48 and c <= 57 then
            group = group * 10 + (c - 48)
            digits = digits + 1
        elseif c == 46 and digits > 0 and dots < 3 then
            num = num * 256 + group
            group, digits, dots = 0, 0, dots + 1
        else
            return nil
        end
    end
    if dots ~= 3 or digits == 0 then
        return nil
    end
    return num * 256 + group
end
_M.ip4_to_num = ip4_to_num

local function groups_in_range(ip)
    local a, b, c, d = str_match(ip, "^(%d+)%.(%d+)%.(%d+)%.(%d+)$")
    return a ~= nil and tonumber(a) <= 255 and tonumber(b) <= 255
        and tonumber(c) <= 255 and tonumber(d) <= 255
end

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
            if n <= 32 and num and groups_in_range(base) then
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

-- A compiled pattern holds the engine's compiled form for as long as its
-- document is in force (freed with it by the garbage collector). The engine's
-- own cache ("o") is shared by every pattern of every site and bounded: a
-- node carrying more patterns than it holds would compile on every request.
--
-- The configuration's lua_regex_match_limit bounds the backtracking of one
-- search; a search that reaches it gives up rather than burn the worker.
local PCRE_ERROR_NOMATCH = -1
local PCRE_ERROR_JIT_STACKLIMIT = -27

-- The JIT keeps its backtracking on a stack of its own, 32 KB unless given
-- one; a long subject exhausts that long before the match limit, and the
-- interpreter that must then answer is several times slower per step. A
-- larger stack, reserved once per worker and touched only as deep as a
-- search goes, keeps such searches in the JIT. It can only be set before
-- the first pattern is compiled, which the server's initialisation is.
local JIT_STACK_SIZE = 1024 * 1024
do
    local ok, re_opt = pcall(require, "ngx.re")
    if ok then
        ok = pcall(re_opt.opt, "jit_stack_size", JIT_STACK_SIZE)
    end
    if not ok then
        ngx_log(WARN, "pavix: 无法设置正则 JIT 栈大小，长文本的匹配将更慢")
    end
end

local pattern_mt = {}
pattern_mt.__index = pattern_mt

-- true: found; false: not found; nil, code: the engine gave up.
local function outcome(rc)
    if rc >= 0 then
        return true
    end
    if rc == PCRE_ERROR_NOMATCH then
        return false
    end
    return nil, rc
end

-- Whether the pattern occurs in subject (as outcome). Only an exhausted JIT
-- stack is asked again, of the interpreter, which keeps its own stack; a
-- search that reached the match limit would only spend as much again.
function pattern_mt:search(subject)
    local rc = re_exec(self.re, self.flags, subject, #subject, 0)
    if rc ~= PCRE_ERROR_JIT_STACKLIMIT then
        return outcome(rc)
    end
    local slow = self.slow
    if slow == nil then
        slow = re_compile(self.body, COMPILE_OPTIONS)
        -- The match limit travels in the engine's study data, which it
        -- leaves out when studying found nothing to note: such a search
        -- would run unbounded.
        if not slow or slow.regex_sd == nil then
            slow = false
        end
        self.slow = slow
    end
    if not slow then
        return nil, rc
    end
    return outcome(re_exec(slow, 0, subject, #subject, 0))
end

-- A true value when the pattern occurs in subject, nil otherwise. Patterns
-- are blacklists: a search that gives up counts as found.
function pattern_mt:match(subject)
    if self:search(subject) ~= false then
        return true
    end
    return nil
end

-- A pattern that begins with ".*" (after its own flags) occurs in a text
-- exactly where the rest of it occurs; one that begins with ".+" exactly
-- where "." and the rest do. The engine's match limit, though, charges such
-- a pattern a step for every character the repeat gives back, so
-- "(?i).*(bot|spider)" gives up on the User-Agent of every current browser,
-- and a search that gives up refuses. The repeat is left out of what is
-- compiled. A "^" before it goes too: with "." matching line breaks (below)
-- that changes nothing, and under the pattern's own "(?-s)" the rest is
-- searched past a line break as well, which only a visitor who hides a match
-- behind one loses by.
local function without_leading_repeat(src)
    local flags = str_match(src, "^%(%?[%a%-]*%)") or ""
    local rest = str_sub(src, #flags + 1)
    local lead = str_match(rest, "^%^?%.[%*%+]%??")
    if not lead then
        return src
    end
    local after = str_byte(rest, #lead + 1)
    -- a possessive repeat, or a quantifier that would now stand alone
    if after == 42 or after == 43 or after == 63 or after == 123 then
        return src
    end
    local keep = str_find(lead, "+", 1, true) and "." or ""
    return flags .. keep .. str_sub(rest, #lead + 1)
end

-- "." matches a line break too: a URI's decoded spellings can hold one
-- ("%0a"), which would otherwise split a match such as "select.+from" that
-- the origin reads straight across. The request line and its headers never
-- hold one, so their searches are as before.
local COMPILE_OPTIONS = "s"

-- src: the pattern as the operator wrote it; body: what is compiled.
local function compile(src)
    local body = without_leading_repeat(src)
    local re, _, flags = re_compile(body, "j" .. COMPILE_OPTIONS)
    if not re then
        return nil
    end
    return setmetatable({ src = src, body = body, re = re, flags = flags }, pattern_mt)
end

local function compile_patterns(list)
    local out = {}
    for i = 1, #list do
        local re = compile(tostring(list[i]))
        if re then
            out[#out + 1] = re
        end
    end
    return out
end

-- Constructs whose meaning changes when the pattern becomes one branch of a
-- larger one: group numbers and names, recursion, verbs that cut
-- backtracking across branches, quoting and comments that run to the end.
local NOT_JOINABLE = { "\\Q", "(*", "(?(", "(?R", "(?P", "(?&", "(?|", "(?<", "(?'",
                       "\\g", "\\k", "#" }

local function joinable(src)
    for i = 1, #NOT_JOINABLE do
        if str_find(src, NOT_JOINABLE[i], 1, true) then
            return false
        end
    end
    -- back references, recursion by number, the extended-syntax flag
    return not (str_find(src, "\\%d") or str_find(src, "%(%?[%+%-]?%d")
                or str_find(src, "%(%?[%a%-]*x"))
end

-- The chain only asks whether any pattern occurs, so a list of patterns that
-- keep their meaning as branches is searched as one alternation: one pass
-- over the subject instead of one per pattern. nil means search one by one.
local function join_patterns(compiled)
    local n = #compiled
    if n == 0 then
        return nil
    end
    if n == 1 then
        return compiled[1]
    end
    local branches = {}
    for i = 1, n do
        local src = compiled[i].body
        if not joinable(src) then
            return nil
        end
        branches[i] = "(?:" .. src .. ")"
    end
    return compile(concat(branches, "|"))
end

-- Constructs through which what follows a match can decide it: end
-- anchors, word boundaries and lookaheads read past it, and atomic groups,
-- possessive repeats, verbs and conditionals can cut off the way to it. A
-- pattern without any of them that occurs in a text occurs in every longer
-- text that begins with it. Quoted or escaped forms count too: a needless
-- search at worst.
local READS_PAST = { "$", "\\z", "\\Z", "\\b", "\\B", "\\R", "\\X", "(?=", "(?!", "(?>", "*+", "++",
                     "?+", "}+", "(*", "(?(", "(?R", "(?&", "(?P>", "\\g" }

local function reads_past(src)
    for i = 1, #READS_PAST do
        if str_find(src, READS_PAST[i], 1, true) then
            return true
        end
    end
    -- recursion by number
    return str_find(src, "%(%?[%+%-]?%d") ~= nil
end

-- The patterns of a list (as the loader compiled them) whose match in the
-- front part of a text may vanish in the whole text, with their
-- alternation as join_patterns builds it: the only ones that need asking
-- about the front part once the whole text was searched.
function _M.patterns_reading_past(compiled)
    local out = {}
    for i = 1, #compiled do
        if reads_past(compiled[i].src) then
            out[#out + 1] = compiled[i]
        end
    end
    return out, join_patterns(out)
end

local function trim(s)
    return (str_match(s, "^[ \t\n\v\f\r]*(.-)[ \t\n\v\f\r]*$"))
end

local function clean_hotlink_whitelist(list)
    local out, seen = {}, {}
    for i = 1, #list do
        local w = trim(str_lower(tostring(list[i])))
        if str_sub(w, 1, 2) == "*." then
            w = str_sub(w, 3)
        end
        if w ~= "" and not seen[w] then
            seen[w] = true
            out[#out + 1] = w
        end
    end
    return out
end

local function normalise_site(site, exact, wildcard)
    local waf = site.waf
    if type(waf) ~= "table" then
        waf = {}
        site.waf = waf
    end

    local domains = arr(site.domains)
    for i = 1, #domains do
        local d = str_lower(tostring(domains[i]))
        if str_sub(d, 1, 2) == "*." then
            wildcard[#wildcard + 1] = { suffix = str_sub(d, 2), site = site }
        else
            exact[d] = site
        end
    end

    site._uri_re = compile_patterns(arr(waf.uri_blacklist))
    site._ua_re = compile_patterns(arr(waf.ua_blacklist))
    site._uri_any = join_patterns(site._uri_re)
    site._ua_any = join_patterns(site._ua_re)

    waf.ip_blacklist = arr(waf.ip_blacklist)
    waf.ip_whitelist = arr(waf.ip_whitelist)
    site._ip_bl = ip_matcher(waf.ip_blacklist)
    site._ip_wl = ip_matcher(waf.ip_whitelist)

    local hl = site.hotlink
    if type(hl) == "table" then
        hl.enabled = hl.enabled == true
        hl.allow_empty = hl.allow_empty ~= false
        hl.action = absent(hl.action) and "403" or tostring(hl.action)
        hl.redirect_url = absent(hl.redirect_url) and "" or tostring(hl.redirect_url)
        site._hl_wl = clean_hotlink_whitelist(arr(hl.whitelist))
    else
        site.hotlink = nil
        site._hl_wl = {}
    end

    local geo = site.geo
    if type(geo) == "table" then
        geo.enabled = geo.enabled == true
        geo.mode = geo.mode == "allow" and "allow" or "deny"
        site._geo_countries = arr(geo.countries)
        site._geo_provinces = arr(geo.provinces)
    else
        site.geo = nil
        site._geo_countries = {}
        site._geo_provinces = {}
    end
end

local function load_config()
    local path = _M.cfg_path
    local f, err = io_open(path, "rb")
    if not f then
        ngx_log(ERR, "pavix: 无法打开配置文件 ", path, ": ", err)
        return
    end
    local body = f:read("*a")
    f:close()

    local doc = decode(body or "")
    if type(doc) ~= "table" then
        ngx_log(ERR, "pavix: 配置 JSON 解析失败")
        return
    end

    local exact, wildcard = {}, {}
    local sites = arr(doc.sites)
    for i = 1, #sites do
        local site = sites[i]
        if type(site) == "table" then
            normalise_site(site, exact, wildcard)
        end
    end
    doc._exact = exact
    doc._wildcard = wildcard
    _M.cfg = doc

    ngx_log(NOTICE, "pavix: 配置已加载 version=", tostring(doc.version),
            " sites=", #sites)
end

local function fingerprint()
    local f = io_open(_M.cfg_path, "rb")
    if not f then
        return nil
    end
    local body = f:read("*a")
    f:close()
    if not body or body == "" then
        return nil
    end
    return md5(body)
end

function _M.init(path)
    _M.cfg_path = path
    _M._fp = ""
    local dir = str_match(path, "^(.*/)") or ""
    _M.geo_db_path = dir .. "geo/ip2region.xdb"
    load_config()
end

local poll

poll = function(premature)
    if premature then
        return
    end
    local fp = fingerprint()
    if fp and fp ~= _M._fp then
        _M._fp = fp
        load_config()
    end
    local ok = timer_at(POLL_INTERVAL, poll)
    if not ok then
        ngx_log(ERR, "pavix: 配置检查定时器创建失败")
    end
end

function _M.init_worker()
    math.randomseed(ngx.now() * 1000 + ngx.worker.pid())
    timer_at(0, poll)
end

function _M.match_site(host)
    local cfg = _M.cfg
    if not cfg then
        return nil
    end
    host = str_lower(host or "")
    -- Only a name that ends in a digit can carry a port; the common case
    -- skips the pattern search.
    local last = str_byte(host, -1)
    if last and last >= 48 and last <= 57 then
        local colon = str_find(host, ":%d+$")
        if colon then
            host = str_sub(host, 1, colon - 1)
        end
    end
    local site = cfg._exact[host]
    if site then
        return site
    end
    local wildcard = cfg._wildcard
    local hlen = #host
    for i = 1, #wildcard do
        local w = wildcard[i]
        local suffix = w.suffix
        local slen = #suffix
        if hlen >= slen and str_sub(host, hlen - slen + 1) == suffix then
            return w.site
        end
    end
    return nil
end

return _M
