-- pavix_geo: IPv4 region lookup in an ip2region xdb database held whole in
-- memory, so that a lookup never touches the disk.
--
-- Nothing is decoded in advance: a lookup reads one vector slot and binary
-- searches that slot's segments straight out of the file's bytes.

local io_open = io.open
local str_byte = string.byte
local str_sub = string.sub
local floor = math.floor
local type = type

local _M = {}

local HEADER_LEN = 256
local VECTOR_ROW = 256 * 8     -- bytes per first octet
local SEGMENT_LEN = 14
local MIN_FILE_LEN = 1024
local MAX_REGION_LEN = 4096

local db = nil

-- Numbers are doubles, exact to 2^53, so assembling by arithmetic keeps
-- every 32-bit value unsigned; bit operations would give negative numbers
-- from 2^31 on and break the ordering of the search.
local function u32(buff, idx)
    local b0, b1, b2, b3 = str_byte(buff, idx, idx + 3)
    return b0 + b1 * 256 + b2 * 65536 + b3 * 16777216
end

local function u16(buff, idx)
    local b0, b1 = str_byte(buff, idx, idx + 1)
    return b0 + b1 * 256
end

-- Four runs of decimal digits joined by "."; each run at most 255.
local function parse_ip(ip)
    local len = #ip
    local a, b, c = 0, 0, 0
    local group, digits, dots = 0, 0, 0
    for i = 1, len do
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
    local version = u16(content, 1)
    if version ~= 2 and version ~= 3 then
        return false
    end
    db = content
    return true
end

function _M.loaded()
    return db ~= nil
end

function _M.search(ip)
    local buff = db
    if not buff or type(ip) ~= "string" then
        return nil
    end
    local a, b, c, d = parse_ip(ip)
    if not a then
        return nil
    end

    -- A damaged file must not raise in the middle of a request: reads that
    -- would run past the end give no region instead.
    local size = #buff
    local slot = HEADER_LEN + a * VECTOR_ROW + b * 8 + 1
    if slot + 7 > size then
        return nil
    end
    local s = u32(buff, slot)
    local e = u32(buff, slot + 4)
    if s == 0 or e == 0 then
        return nil
    end

    local addr = a * 16777216 + b * 65536 + c * 256 + d
    local l, h = 0, floor((e - s) / SEGMENT_LEN) - 1
    while l <= h do
        local m = floor((l + h) / 2)
        local p = s + m * SEGMENT_LEN + 1
        if p + SEGMENT_LEN - 1 > size then
            return nil
        end
        if addr < u32(buff, p) then
            h = m - 1
        elseif addr > u32(buff, p + 4) then
            l = m + 1
        else
            local len = u16(buff, p + 8)
            if len == 0 or len > MAX_REGION_LEN then
                return nil
            end
            local ptr = u32(buff, p + 10)
            if ptr + len > size then
                return nil
            end
            return str_sub(buff, ptr + 1, ptr + len)
        end
    end
    return nil
end

return _M
