-- pavix.geo: IPv4 addresses. The one reader of dotted address text for all
-- scripts, and the region lookup in an ip2region xdb database held whole in
-- memory, so that a lookup never touches the disk.
--
-- Nothing is decoded in advance: a lookup reads one vector slot and binary
-- searches that slot's segments straight out of the file's bytes, through a
-- C pointer onto the Lua string that holds them.

local ffi = require("ffi")

local io_open = io.open
local str_byte = string.byte
local floor = math.floor
local min = math.min
local type = type
local ffi_cast = ffi.cast
local ffi_string = ffi.string

local _M = {}

local HEADER_LEN = 256
local VECTOR_ROW = 256 * 8     -- bytes per first octet
local SEGMENT_LEN = 14
local MIN_FILE_LEN = 1024
local MAX_REGION_LEN = 4096

local u8ptr = ffi.typeof("const uint8_t *")
local u32ptr = ffi.typeof("const uint32_t *")
local u32array = ffi.typeof("uint32_t[?]")

-- The file, its bytes seen from C, its length, and the regions already
-- made into strings, by offset and length: a region is shared by many
-- segments, and a table read is cheaper than making the string again.
local db = nil
local bytes = nil
local size = 0
local regions = nil

-- The first and last address of every segment from `first` on, by the
-- segment's offset in the file, as one C array: a binary search reads 8
-- bytes a step where the file takes 14, so more of what it reads shares a
-- cache line, and each step reads one array element. Offsets from
-- `cached_end` on, or not a whole number of segments past `first`, are
-- read from the file.
local bounds = nil
local first = 0
local cached_end = 0

-- Answers by address text, emptied when a file loads. A visitor's
-- requests come in runs, and a table read keeps the binary search's loop
-- out of the request's path, whose code the JIT then compiles whole. Two
-- generations bound the memory: when the newer one is full it becomes the
-- older, and the older is dropped. No region is cached as false.
local GENERATION = 4096
local recent, older, recent_n = {}, {}, 0

-- The file is little-endian. A uint32_t read gives the value as a number,
-- unsigned, which keeps the ordering of the search from 2^31 on.
local u32
if ffi.abi("le") then
    u32 = function(p, off)
        return ffi_cast(u32ptr, p + off)[0]
    end
else
    u32 = function(p, off)
        return p[off] + p[off + 1] * 256 + p[off + 2] * 65536 + p[off + 3] * 16777216
    end
end

local function u16(p, off)
    return p[off] + p[off + 1] * 256
end

-- Address text. Four runs of decimal digits joined by ".", nothing else;
-- each run at most 255 in value, however many leading zeros it has. This
-- loop has the final word on every text.
local function parse_slow(ip)
    local a, b, c = 0, 0, 0
    local group, digits, dots = 0, 0, 0
    for i = 1, #ip do
        local ch = str_byte(ip, i)
        if ch >= 48 and ch <= 57 then
            group = group * 10 + (ch - 48)
            digits = digits + 1
        elseif ch == 46 and digits > 0 and dots < 3 then
            if group > 255 then
                return nil
            end
            if dots == 0 then
                a = group
            elseif dots == 1 then
                b = group
            else
                c = group
            end
            group, digits, dots = 0, 0, dots + 1
        else
            return nil
        end
    end
    if dots ~= 3 or digits == 0 or group > 255 then
        return nil
    end
    return a, b, c, group
end

-- A run of one to three digits at p[i]: its value and the offset past it,
-- or nil. Without a loop, so that the compiled code of a caller's loop
-- holds the whole parse. A byte is read only after a digit before it, so
-- reads stop at the string's terminating zero at the latest.
local function run3(p, i)
    local d = p[i] - 48
    if d < 0 or d > 9 then
        return nil
    end
    local e = p[i + 1] - 48
    if e < 0 or e > 9 then
        return d, i + 1
    end
    local f = p[i + 2] - 48
    if f < 0 or f > 9 then
        return d * 10 + e, i + 2
    end
    local g = p[i + 3] - 48
    if g >= 0 and g <= 9 then
        return nil
    end
    return d * 100 + e * 10 + f, i + 3
end

-- The four numbers of an IPv4 address in dotted text, or nil. The common
-- spelling is read run by run; whatever it does not take (refusals, runs
-- with leading zeros beyond three digits) the general loop judges.
local function parse_ip4(ip)
    if type(ip) ~= "string" then
        return nil
    end
    local n = #ip
    if n >= 7 and n <= 15 then
        local p = ffi_cast(u8ptr, ip)
        local a, i = run3(p, 0)
        if a and a <= 255 and p[i] == 46 then
            local b, j = run3(p, i + 1)
            if b and b <= 255 and p[j] == 46 then
                local c, k = run3(p, j + 1)
                if c and c <= 255 and p[k] == 46 then
                    local d, e = run3(p, k + 1)
                    -- e short of n: a byte after the last run, a zero byte included
                    if d and d <= 255 and e == n then
                        return a, b, c, d
                    end
                end
            end
        end
    end
    return parse_slow(ip)
end
_M.parse_ip4 = parse_ip4

-- The address of dotted text as one number, or nil.
function _M.ip4_to_num(ip)
    local a, b, c, d = parse_ip4(ip)
    if not a then
        return nil
    end
    return a * 16777216 + b * 65536 + c * 256 + d
end

-- The segments that the vector points at are cached: from the lowest start
-- to the highest end of a slot, as far as the file holds them.
local function cache_bounds(p, len)
    local lo, hi = nil, 0
    for slot = HEADER_LEN, min(HEADER_LEN + 256 * VECTOR_ROW, len) - 8, 8 do
        local s = u32(p, slot)
        local e = u32(p, slot + 4)
        if s ~= 0 and e ~= 0 then
            if not lo or s < lo then
                lo = s
            end
            local stop = s + floor((e - s) / SEGMENT_LEN) * SEGMENT_LEN
            if stop > hi then
                hi = stop
            end
        end
    end
    bounds, first, cached_end = nil, 0, 0
    if not lo or hi <= lo then
        return
    end
    local count = floor((min(hi, len) - lo) / SEGMENT_LEN)
    if count <= 0 then
        return
    end
    local b = ffi.new(u32array, 2 * count)
    local at = lo
    for k = 0, 2 * count - 2, 2 do
        b[k] = u32(p, at)
        b[k + 1] = u32(p, at + 4)
        at = at + SEGMENT_LEN
    end
    bounds, first, cached_end = b, lo, lo + count * SEGMENT_LEN
end

function _M.load(path)
    local f = io_open(path, "rb")
    if not f then
        return false
    end
    local content = f:read("*a")
    f:close()
    if not content or #content < MIN_FILE_LEN then
        return false
    end
    local p = ffi_cast(u8ptr, content)
    local version = u16(p, 0)
    if version ~= 2 and version ~= 3 then
        return false
    end
    -- bytes points into content, which db keeps alive
    db = content
    bytes = p
    size = #content
    regions = {}
    recent, older, recent_n = {}, {}, 0
    cache_bounds(p, size)
    return true
end

function _M.loaded()
    return db ~= nil
end

-- The region of the segment at offset at, whole in the file. The length is
-- judged before the cache is asked: only a length below 8192 keeps the key
-- of each offset and length its own, so a damaged length cannot name a
-- region found before.
local function region_at(p, at)
    local len = u16(p, at + 8)
    if len == 0 or len > MAX_REGION_LEN then
        return nil
    end
    local ptr = u32(p, at + 10)
    local key = ptr * 8192 + len
    local region = regions[key]
    if region then
        return region
    end
    if ptr + len > size then
        return nil
    end
    region = ffi_string(p + ptr, len)
    regions[key] = region
    return region
end

local function lookup(ip)
    if not db then
        return nil
    end
    local a, b, c, d = parse_ip4(ip)
    if not a then
        return nil
    end

    -- A damaged file must not raise in the middle of a request: reads that
    -- would run past the end give no region instead.
    local p = bytes
    local slot = HEADER_LEN + a * VECTOR_ROW + b * 8
    if slot + 8 > size then
        return nil
    end
    local s = u32(p, slot)
    local e = u32(p, slot + 4)
    if s == 0 or e == 0 then
        return nil
    end

    local addr = a * 16777216 + b * 65536 + c * 256 + d
    local l, h = 0, floor((e - s) / SEGMENT_LEN) - 1
    local k = (s - first) / SEGMENT_LEN
    if bounds and k >= 0 and k == floor(k) and s + (h + 1) * SEGMENT_LEN <= cached_end then
        local bs = bounds
        k = 2 * k
        while l <= h do
            local m = floor((l + h) / 2)
            local at = k + 2 * m
            if addr < bs[at] then
                h = m - 1
            elseif addr > bs[at + 1] then
                l = m + 1
            else
                return region_at(p, s + m * SEGMENT_LEN)
            end
        end
        return nil
    end
    while l <= h do
        local m = floor((l + h) / 2)
        local at = s + m * SEGMENT_LEN
        if at + SEGMENT_LEN > size then
            return nil
        end
        if addr < u32(p, at) then
            h = m - 1
        elseif addr > u32(p, at + 4) then
            l = m + 1
        else
            return region_at(p, at)
        end
    end
    return nil
end
_M.lookup = lookup

function _M.search(ip)
    local region = recent[ip]
    if region ~= nil then
        return region or nil
    end
    if type(ip) ~= "string" then
        return nil
    end
    region = older[ip]
    if region == nil then
        region = lookup(ip) or false
    end
    recent[ip] = region
    recent_n = recent_n + 1
    if recent_n >= GENERATION then
        recent, older, recent_n = {}, recent, 0
    end
    return region or nil
end

return _M
