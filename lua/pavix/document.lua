-- pavix.document: the document's text made into a decoded document whose
-- sites are prepared by each protection, reusing the prepared site of the
-- previous load wherever a site's text is unchanged.
local cjson = require("cjson.safe")
local ffi = require("ffi")
local docfile = require("pavix.docfile")
local random = require("pavix.random")
local values = require("pavix.values")
local waf = require("pavix.waf")
local region = require("pavix.region")
local hotlink = require("pavix.hotlink")
local cc = require("pavix.cc")

local ngx = ngx
local ngx_now = ngx.now
local type = type
local tostring = tostring
local decode = cjson.decode
local ffi_string = ffi.string
local ffi_cast = ffi.cast
local u8ptr = ffi.typeof("uint8_t *")
pcall(ffi.cdef, "void *memchr(const void *s, int c, size_t n);")
local memchr = ffi.C.memchr
local pace = docfile.pace
local list_of = values.list
local waf_prepare = waf.prepare
local hotlink_prepare = hotlink.prepare
local region_prepare = region.prepare
local cc_prepare = cc.prepare

local _M = {}

-- Each protection prepares its part of the site.
local function prepare_site(site)
    waf_prepare(site)
    hotlink_prepare(site)
    region_prepare(site)
    cc_prepare(site)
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

-- i at an opening quote; gives the index past the closing one. Most of a
-- document's bytes are inside strings (certificates and keys above all),
-- so the closing quote is looked for with memchr rather than byte by byte:
-- a quote closes the string unless an odd run of backslashes precedes it.
local function skip_string(p, i, n)
    i = i + 1
    while i < n do
        local q = memchr(p + i, 34, n - i)
        if q == nil then
            return nil
        end
        local at = tonumber(ffi_cast(u8ptr, q) - p)
        local j = at - 1
        while p[j] == 92 do
            j = j - 1
        end
        if (at - j) % 2 == 1 then
            return at + 1
        end
        i = at + 1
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
        if p[i] == 91 and key_len == 7 and ffi_string(p + k + 1, 5) == "sites" then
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
    local part = random.hex16()
        or (tostring(ngx_now()) .. tostring({}) .. tostring(ngx.worker and ngx.worker.pid()))
    return "\0pavix: the sites, cut out " .. part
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
        texts[count] = ffi_string(p + i, e - i)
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
    local rest = ffi_string(p, open) .. MARKER .. ffi_string(p + close + 1, n - close - 1)
    return rest, texts
end

-- Decoding with reuse. `prepared` maps the text of each site of the document
-- in force to its prepared table; a site whose text is unchanged keeps that
-- table (its compiled patterns and matchers included).
local prepared = {}
local pending

-- The document of the n bytes at p, or nil when they are no JSON object.
function _M.decode(p, n)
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
                        prepare_site(site)
                        if made[text] == nil then
                            made[text] = site
                        end
                    end
                    pace()
                end
                sites[i] = site
            end
            doc.sites = sites
            pending = made
            return doc
        end
    end

    local doc = decode(ffi_string(p, n))
    if type(doc) ~= "table" then
        return nil
    end
    local sites = list_of(doc.sites)
    for i = 1, #sites do
        local site = sites[i]
        if type(site) == "table" then
            prepare_site(site)
            pace()
        end
    end
    pending = {}
    return doc
end

-- Called when the document last decoded comes into force: its prepared
-- sites are the ones the next load may reuse.
function _M.commit()
    prepared = pending
    pending = nil
end

return _M
