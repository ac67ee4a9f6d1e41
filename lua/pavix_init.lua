-- pavix_init: reads the scripts' copy of the configuration document, keeps it
-- current without a server reload, and routes host names to sites.
--
-- Every worker holds its own copy of the document. A load builds a complete
-- new document and makes it current with one assignment, so a request never
-- sees a half-built one.

local cjson = require("cjson.safe")
local ffi = require("ffi")
local core_regex = require("resty.core.regex")
local geo = require("pavix_geo")

local ngx = ngx
local ngx_log = ngx.log
local ERR = ngx.ERR
local NOTICE = ngx.NOTICE
local WARN = ngx.WARN
local md5 = ngx.md5
local re_compile = core_regex.re_match_compile
local re_exec = ffi.C.ngx_http_lua_ffi_exec_regex
local timer_at = ngx.timer.at
local worker_exiting = ngx.worker.exiting
local io_open = io.open
local type = type
local tostring = tostring
local tonumber = tonumber
local setmetatable = setmetatable
local floor = math.floor
local max = math.max
local str_byte = string.byte
local str_gsub = string.gsub
local str_sub = string.sub
local str_lower = string.lower
local str_match = string.match
local str_find = string.find
local concat = table.concat
local decode = cjson.decode
local ip4_to_num = geo.ip4_to_num

local C = ffi.C
local ffi_cast = ffi.cast
local ngx_var = ngx.var
local ngx_now = ngx.now
local update_time = ngx.update_time
local sleep = ngx.sleep
local pcall = pcall
local ipairs = ipairs
local error = error
local collectgarbage = collectgarbage
local str_format = string.format

local _M = {
    cfg = nil,
    cfg_path = "",
    _fp = "",
    geo_db_path = "",
    -- documents loaded in this Lua state so far
    loads = 0,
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

-- Keys of the shared dictionaries that more than one script spells. The
-- automatic blacklist: BLACKLIST_KEY .. site id .. ":" .. address, in
-- pavix_cfg.
_M.BLACKLIST_KEY = "bl:"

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

-- "." matches a line break too: a URI's decoded spellings can hold one
-- ("%0a"), which would otherwise split a match such as "select.+from" that
-- the origin reads straight across. The request line and its headers never
-- hold one, so their searches are as before.
local COMPILE_OPTIONS = "s"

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

-- src: the pattern as the operator wrote it; body: what is compiled. nil
-- and the engine's message when it does not compile.
local function compile(src)
    local body = without_leading_repeat(src)
    local re, err, flags = re_compile(body, "j" .. COMPILE_OPTIONS)
    if not re then
        return nil, err
    end
    return setmetatable({ src = src, body = body, re = re, flags = flags }, pattern_mt)
end

-- How the log names a site's pattern lists.
local LIST_NAME = { uri = "URI 黑名单规则", ua = "UA 黑名单规则" }
_M.PATTERN_LIST_NAME = LIST_NAME

-- A pattern that does not compile is left out; the site's other patterns
-- still apply. What was left out is kept with the site for the log.
local function compile_patterns(list, kind, broken)
    local out = {}
    for i = 1, #list do
        local src = tostring(list[i])
        local re, err = compile(src)
        if re then
            out[#out + 1] = re
        else
            broken[#broken + 1] = { kind = kind, src = src, err = err }
        end
    end
    return out
end

-- Document texts quoted in the error log: a line break or other control
-- byte in them would let the document forge log lines of its own.
local function escape_control(c)
    return str_format("\\x%02x", str_byte(c))
end

function _M.log_text(value)
    return (str_gsub(tostring(value), "%c", escape_control))
end

local log_text = _M.log_text

-- A site unchanged by a load keeps its prepared table, so the patterns it
-- left out are told from there: the operator hears of each one at every
-- load that puts it in force.
local function report_broken(sites)
    for i = 1, #sites do
        local site = sites[i]
        local broken = type(site) == "table" and site._broken_re
        if broken then
            for j = 1, #broken do
                local b = broken[j]
                ngx_log(WARN, "pavix: 站点 #", log_text(site.id), " 的", LIST_NAME[b.kind], " \"",
                        log_text(b.src), "\" 无法编译（", log_text(b.err), "），已忽略该规则")
            end
        end
    end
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

local function normalise_site(site)
    local waf = site.waf
    if type(waf) ~= "table" then
        waf = {}
        site.waf = waf
    end

    local broken = {}
    site._uri_re = compile_patterns(arr(waf.uri_blacklist), "uri", broken)
    site._ua_re = compile_patterns(arr(waf.ua_blacklist), "ua", broken)
    site._broken_re = broken[1] and broken or nil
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

-- Pacing. A load that the poll runs hands the worker back to its requests
-- every few milliseconds, so a large document delays no request by more
-- than one slice; the one at server start runs in the master, where nothing
-- waits and nothing may yield.
local SLICE = 0.005

local pacing = false
local slice_end = 0

-- The processor time of the worker, to tell what the loader itself costs
-- from the time that other processes take on a busy machine.
pcall(ffi.cdef, [[
    typedef struct { long sec; long nsec; } pavix_timespec_t;
    int clock_gettime(int clock, pavix_timespec_t *ts);
]])
local CLOCK_THREAD_CPUTIME_ID = 3
local cpu_ts = ffi.new("pavix_timespec_t")

local function cpu_now()
    C.clock_gettime(CLOCK_THREAD_CPUTIME_ID, cpu_ts)
    return tonumber(cpu_ts.sec) + tonumber(cpu_ts.nsec) * 1e-9
end

-- What the last load in this worker took: its wall time, processor time,
-- and the longest processor time between two yields. Nothing reads it but
-- benchmarks.
_M.last_load = { wall = 0, cpu = 0, longest_slice = 0 }
local slice_cpu = 0
local longest_slice = 0

local function pace()
    if not pacing then
        return
    end
    update_time()
    if ngx_now() >= slice_end then
        local now_cpu = cpu_now()
        if now_cpu - slice_cpu > longest_slice then
            longest_slice = now_cpu - slice_cpu
        end
        -- A sleep of 0 would resume before the worker looks at its
        -- connections again (without the server patch that defers it).
        sleep(0.001)
        slice_cpu = cpu_now()
        update_time()
        slice_end = ngx_now() + SLICE
    end
end

-- Change detection. One statx per poll says whether the file may have
-- changed: another inode (the agent replaces the file by a rename), size,
-- or a modification or change time to the nanosecond. Only then is the
-- content read and fingerprinted. statx has one layout on every Linux
-- architecture, unlike struct stat.
local statx_buf
do
    pcall(ffi.cdef, [[
        typedef struct {
            int64_t sec;
            uint32_t nsec;
            int32_t reserved;
        } pavix_statx_time_t;
        typedef struct {
            uint32_t mask;
            uint32_t blksize;
            uint64_t attributes;
            uint32_t nlink;
            uint32_t uid;
            uint32_t gid;
            uint16_t mode;
            uint16_t spare0;
            uint64_t ino;
            uint64_t size;
            uint64_t blocks;
            uint64_t attributes_mask;
            pavix_statx_time_t atime, btime, ctime, mtime;
            uint32_t rdev_major, rdev_minor, dev_major, dev_minor;
            uint64_t spare2[14];
        } pavix_statx_t;
        int statx(int dirfd, const char *path, int flags, unsigned int mask,
                  pavix_statx_t *buf);
    ]])
    if pcall(function() return C.statx end) then
        statx_buf = ffi.new("pavix_statx_t")
    end
end

local AT_FDCWD = -100
local STATX_BASIC_STATS = 0x7ff

-- A file stamped less than this before it was read may still be rewritten
-- within the same tick of the file system's clock, leaving the same stamp:
-- its stamp is not trusted until it is older than that.
local SETTLE = 0.1

-- The file's identity as one string, and whether it is settled; nil when
-- the file cannot be looked at (or statx is unavailable).
local function file_stamp(path)
    if not statx_buf then
        return nil
    end
    local st = statx_buf
    if C.statx(AT_FDCWD, path, 0, STATX_BASIC_STATS, st) ~= 0 then
        return nil
    end
    local ctime = tonumber(st.ctime.sec) + tonumber(st.ctime.nsec) * 1e-9
    local stamp = str_format("%d:%d:%d:%d:%d.%09d:%d.%09d", st.dev_major, st.dev_minor,
                             tonumber(st.ino), tonumber(st.size),
                             tonumber(st.mtime.sec), st.mtime.nsec,
                             tonumber(st.ctime.sec), st.ctime.nsec)
    -- Every write and rename sets the change time from the clock; the
    -- modification time can be set to anything, and one ahead of the clock
    -- would keep the file unsettled, read whole at every poll.
    return stamp, ctime < ngx_now() - SETTLE
end

-- Reading. The content goes into memory of the C heap a piece at a time,
-- with the fingerprint computed as it arrives. A Lua string of a whole
-- large document would be built (and its pages faulted in) in one go,
-- which stalls the worker for far longer than any of the work on it.
-- One declaration at a time: another module may have declared some of them.
for _, decl in ipairs({
    "int open(const char *path, int flags, ...);",
    "long read(int fd, void *buf, size_t count);",
    "int close(int fd);",
    "void *malloc(size_t size);",
    "void *realloc(void *ptr, size_t size);",
    "void free(void *ptr);",
    "char *strerror(int errnum);",
    "int MD5_Init(void *c);",
    "int MD5_Update(void *c, const void *data, size_t len);",
    "int MD5_Final(unsigned char *md, void *c);",
}) do
    pcall(ffi.cdef, decl)
end

local md5_ctx
if pcall(function() return C.MD5_Init, C.MD5_Update, C.MD5_Final end) then
    md5_ctx = ffi.new("uint8_t[256]")
end
local md5_out = ffi.new("unsigned char[16]")

local O_RDONLY_CLOEXEC = 0x80000
local EINTR = 4
local READ_CHUNK = 256 * 1024
local u8ptr = ffi.typeof("uint8_t *")

local function hex16(bytes)
    local hex = {}
    for i = 0, 15 do
        hex[i + 1] = str_format("%02x", bytes[i])
    end
    return concat(hex)
end

-- The content as a C buffer (the caller frees it) and its length, plus
-- its fingerprint (nil for an empty file); or nil and the open's error
-- text.
local function read_document(path)
    local fd = C.open(path, O_RDONLY_CLOEXEC)
    if fd < 0 then
        return nil, nil, nil, path .. ": " .. ffi.string(C.strerror(ffi.errno()))
    end
    local cap = READ_CHUNK
    local buf = ffi_cast(u8ptr, C.malloc(cap))
    local len = 0
    if md5_ctx then
        C.MD5_Init(md5_ctx)
    end
    while buf ~= nil do
        if cap - len < READ_CHUNK then
            cap = cap * 2
            local grown = ffi_cast(u8ptr, C.realloc(buf, cap))
            if grown == nil then
                C.free(buf)
                buf = nil
                break
            end
            buf = grown
        end
        local got = tonumber(C.read(fd, buf + len, READ_CHUNK))
        if got <= 0 then
            if got == 0 or ffi.errno() ~= EINTR then
                break
            end
        else
            if md5_ctx then
                C.MD5_Update(md5_ctx, buf + len, got)
            end
            len = len + got
            pace()
        end
    end
    C.close(fd)
    if buf == nil then
        return nil, nil, nil, path .. ": out of memory"
    end
    if len == 0 then
        return buf, 0, nil
    end
    if md5_ctx then
        C.MD5_Final(md5_out, md5_ctx)
        return buf, len, hex16(md5_out)
    end
    return buf, len, md5(ffi.string(buf, len))
end

-- Splitting. The sites array is cut out of the text without decoding it, so
-- that each site's own text can be compared with the previous load's and
-- only a changed site is decoded and prepared again. The scan knows just
-- enough JSON to find where values end; the decoder still judges every
-- byte, since the rest of the document and every site are decoded as
-- pieces that together make up the whole. Anything unusual gives nil and
-- the document is decoded whole.
local function skip_ws(p, i, n)
    while i < n do
        local c = p[i]
        if c ~= 32 and c ~= 10 and c ~= 13 and c ~= 9 then
            return i
        end
        i = i + 1
    end
    return n
end

-- i at an opening quote; gives the index past the closing one.
local function skip_string(p, i, n)
    i = i + 1
    while i < n do
        local c = p[i]
        if c == 34 then
            return i + 1
        end
        i = c == 92 and i + 2 or i + 1
    end
    return nil
end

-- i at the first byte of a value; gives the index past its last byte.
local function skip_value(p, i, n)
    local c = p[i]
    if c == 34 then
        return skip_string(p, i, n)
    end
    if c == 123 or c == 91 then
        local depth = 0
        while i < n do
            c = p[i]
            if c == 34 then
                i = skip_string(p, i, n)
                if not i then
                    return nil
                end
            else
                if c == 123 or c == 91 then
                    depth = depth + 1
                elseif c == 125 or c == 93 then
                    depth = depth - 1
                    if depth == 0 then
                        return i + 1
                    end
                end
                i = i + 1
            end
        end
        return nil
    end
    local s = i
    while i < n do
        c = p[i]
        if c == 44 or c == 125 or c == 93 or c == 32 or c == 10 or c == 13 or c == 9 then
            break
        end
        i = i + 1
    end
    return i > s and i or nil
end

-- Offset of the "[" of the top-level "sites" array, or nil.
local function find_sites(p, n)
    local i = skip_ws(p, 0, n)
    if p[i] ~= 123 then
        return nil
    end
    i = skip_ws(p, i + 1, n)
    while i < n and p[i] == 34 do
        local k = i
        i = skip_string(p, i, n)
        if not i then
            return nil
        end
        local key_len = i - k
        i = skip_ws(p, i, n)
        if p[i] ~= 58 then
            return nil
        end
        i = skip_ws(p, i + 1, n)
        if p[i] == 91 and key_len == 7 and ffi.string(p + k + 1, 5) == "sites" then
            return i
        end
        i = skip_value(p, i, n)
        if not i then
            return nil
        end
        i = skip_ws(p, i, n)
        if p[i] ~= 44 then
            return nil
        end
        i = skip_ws(p, i + 1, n)
    end
    return nil
end

-- The document without its sites (the array replaced by a marker) and the
-- text of each site, or nil.
--
-- Of two "sites" keys the decoder keeps the last, so a document whose later
-- "sites" held the marker's value would have the cut-out array put in force
-- instead of that value. A random part, drawn once per server start, keeps
-- any document from spelling the marker.
local function marker_value()
    local f = io_open("/dev/urandom", "rb")
    local bytes = f and f:read(16)
    if f then
        f:close()
    end
    if not bytes or #bytes < 16 then
        bytes = tostring(ngx_now()) .. tostring({}) .. tostring(ngx.worker and ngx.worker.pid())
    end
    local hex = {}
    for i = 1, #bytes do
        hex[i] = str_format("%02x", str_byte(bytes, i))
    end
    return "\0pavix: the sites, cut out " .. concat(hex)
end
local MARKER_VALUE = marker_value()
local MARKER = cjson.encode(MARKER_VALUE)

local function split_document(p, n)
    local open = find_sites(p, n)
    if not open then
        return nil
    end
    local texts, count = {}, 0
    local i = skip_ws(p, open + 1, n)
    local close
    if p[i] == 93 then
        close = i
    end
    while not close do
        local e = skip_value(p, i, n)
        if not e then
            return nil
        end
        count = count + 1
        texts[count] = ffi.string(p + i, e - i)
        i = skip_ws(p, e, n)
        local c = p[i]
        if c == 93 then
            close = i
        elseif c == 44 then
            i = skip_ws(p, i + 1, n)
        else
            return nil
        end
        pace()
    end
    local rest = ffi.string(p, open) .. MARKER .. ffi.string(p + close + 1, n - close - 1)
    return rest, texts
end

-- Decoding with reuse. `prepared` maps the text of each site of the document
-- in force to its prepared table; a site whose text is unchanged keeps that
-- table (its compiled patterns and matchers included).
local prepared = {}

local function decode_document(p, n)
    local rest, texts = split_document(p, n)
    if rest then
        local doc = decode(rest)
        if type(doc) == "table" and doc.sites == MARKER_VALUE then
            local sites, made = {}, {}
            for i = 1, #texts do
                local text = texts[i]
                local site = prepared[text]
                if site and made[text] == nil then
                    made[text] = site
                else
                    site = decode(text)
                    if site == nil then
                        return nil
                    end
                    if type(site) == "table" then
                        normalise_site(site)
                        if made[text] == nil then
                            made[text] = site
                        end
                    end
                    pace()
                end
                sites[i] = site
            end
            doc.sites = sites
            return doc, made
        end
    end

    local doc = decode(ffi.string(p, n))
    if type(doc) ~= "table" then
        return nil
    end
    local sites = arr(doc.sites)
    for i = 1, #sites do
        local site = sites[i]
        if type(site) == "table" then
            normalise_site(site)
            pace()
        end
    end
    return doc, {}
end

-- Routing tables. Exact names in a map (a later site replaces an earlier
-- one). Wildcards in document order, and by suffix the position of the
-- first entry with that suffix: a host is looked up once per "." in it, and
-- the lowest position found is the first matching wildcard in document
-- order. Sites by id, for requests whose server block names its site.
local function build_routes(doc)
    local exact, wildcard, suffixes, by_id = {}, {}, {}, {}
    local sites = arr(doc.sites)
    for i = 1, #sites do
        local site = sites[i]
        if type(site) == "table" then
            local domains = arr(site.domains)
            for j = 1, #domains do
                local d = str_lower(tostring(domains[j]))
                if str_sub(d, 1, 2) == "*." then
                    local suffix = str_sub(d, 2)
                    wildcard[#wildcard + 1] = { suffix = suffix, site = site }
                    if not suffixes[suffix] then
                        suffixes[suffix] = #wildcard
                    end
                else
                    exact[d] = site
                end
            end
            local id = site.id
            if type(id) == "number" and id == floor(id) and id > -2 ^ 53 and id < 2 ^ 53 then
                by_id[str_format("%d", id)] = site
            end
        end
        pace()
    end
    doc._exact = exact
    doc._wildcard = wildcard
    doc._suffix = suffixes
    doc._by_id = by_id
end

-- Makes the document of the n bytes at p the one in force, or logs why it
-- is not and leaves the one in force.
local function load_document(p, n)
    local doc, made = decode_document(p, n)
    if type(doc) ~= "table" then
        ngx_log(ERR, "pavix: 配置 JSON 解析失败")
        return
    end
    build_routes(doc)
    report_broken(arr(doc.sites))
    prepared = made
    _M.cfg = doc
    _M.loads = _M.loads + 1

    ngx_log(NOTICE, "pavix: 配置已加载 version=", tostring(doc.version),
            " sites=", #arr(doc.sites))
end

-- load_document on a buffer of read_document, which is freed even when the
-- load fails.
local function load_buffer(buf, n)
    local ok, err = pcall(load_document, buf, n)
    C.free(buf)
    if not ok then
        error(err, 0)
    end
end

local function load_config()
    local path = _M.cfg_path
    local buf, n, _, err = read_document(path)
    if not buf then
        ngx_log(ERR, "pavix: 无法打开配置文件 ", path, ": ", err)
        return
    end
    load_buffer(buf, n)
end

function _M.init(path)
    _M.cfg_path = path
    _M._fp = ""
    local dir = str_match(path, "^(.*/)") or ""
    _M.geo_db_path = dir .. "geo/ip2region.xdb"
    load_config()
end

-- A load leaves the previous document behind as garbage. Collecting it
-- right away, in slices, gives its memory back now and leaves the collector
-- at rest until the heap grows again; otherwise every later small
-- allocation, the poll's own included, carries a step of a collection that
-- walks the whole large heap.
local function collect()
    while not collectgarbage("step", 256) do
        pace()
    end
end

-- The stamp of the file whose content the poll last acted on, kept only
-- once it is settled.
local last_stamp

local function check()
    local path = _M.cfg_path
    local stamp, settled = file_stamp(path)
    if stamp and stamp == last_stamp then
        return
    end
    local stats = { wall = ngx_now(), cpu = cpu_now(), longest_slice = 0 }
    local buf, n, fp = read_document(path)
    last_stamp = settled and stamp or nil
    if not buf then
        return
    end
    if not fp or fp == _M._fp then
        C.free(buf)
        return
    end
    _M._fp = fp
    load_buffer(buf, n)
    collect()
    local now_cpu = cpu_now()
    stats.longest_slice = max(longest_slice, now_cpu - slice_cpu)
    update_time()
    stats.wall = ngx_now() - stats.wall
    stats.cpu = now_cpu - stats.cpu
    _M.last_load = stats
end

local poll

poll = function(premature)
    if premature then
        return
    end
    pacing = true
    update_time()
    slice_end = ngx_now() + SLICE
    slice_cpu = cpu_now()
    longest_slice = 0
    local ok, err = pcall(check)
    pacing = false
    if not ok then
        ngx_log(ERR, "pavix: ", err)
    end
    ok = timer_at(POLL_INTERVAL, poll)
    -- A worker that a reload or stop retires refuses new timers; its
    -- successor polls, so that is no failure worth an error line.
    if not ok and not worker_exiting() then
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
    local suffixes = cfg._suffix
    local best
    local dot = str_find(host, ".", 1, true)
    while dot do
        local pos = suffixes[str_sub(host, dot)]
        if pos and (not best or pos < best) then
            best = pos
        end
        dot = str_find(host, ".", dot + 1, true)
    end
    if best then
        return cfg._wildcard[best].site
    end
    return nil
end

-- The site whose server block nginx chose for the request: the generated
-- server blocks name it in $pavix_site_id. Requests that reach the scripts
-- without it are routed by their host name.
function _M.request_site()
    local cfg = _M.cfg
    if not cfg then
        return nil
    end
    local id = ngx_var.pavix_site_id
    if id then
        local site = cfg._by_id[id]
        if site then
            return site
        end
    end
    return _M.match_site(ngx_var.host)
end

return _M
