-- pavix.hyperscan: the linear-time pattern engine (Hyperscan, or its
-- API-compatible build Vectorscan) through the FFI.
--
-- The agent compiles each distinct pattern list into a file of the work
-- directory (conf/hs/<digest>.hsdb, see src/render/pattern_db.hpp); this
-- module finds a list's file by the same digest, checks that it holds that
-- very list, and searches texts with it: every pattern of the list in one
-- pass, in time linear in the text, and never giving up.
local ffi = require("ffi")
local sha256 = require("pavix.sha256")

local tonumber = tonumber
local tostring = tostring
local setmetatable = setmetatable
local pcall = pcall
local io_open = io.open
local str_find = string.find
local str_sub = string.sub
local concat = table.concat
local ffi_string = ffi.string
local ffi_gc = ffi.gc
local ffi_cast = ffi.cast

ffi.cdef [[
typedef struct hs_database hs_database_t;
typedef struct hs_scratch hs_scratch_t;
typedef int (*pavix_hs_match_handler)(unsigned int id, unsigned long long from,
                                      unsigned long long to, unsigned int flags, void *ctx);
const char *hs_version(void);
int hs_deserialize_database(const char *bytes, size_t length, hs_database_t **db);
int hs_free_database(hs_database_t *db);
int hs_alloc_scratch(const hs_database_t *db, hs_scratch_t **scratch);
int hs_scan(const hs_database_t *db, const char *data, unsigned int length, unsigned int flags,
            hs_scratch_t *scratch, pavix_hs_match_handler onEvent, void *context);
]]

local HS_SUCCESS = 0
local HS_SCAN_TERMINATED = -3

local _M = {
    -- The runtime library is enough; Debian ships it beside the full one.
    LIBRARIES = { "libhs_runtime.so.5", "libhs.so.5" },
}

local lib, lib_err, version

-- The library, loaded at the first use. nil and the reason when this host
-- has none.
function _M.engine()
    if lib == nil and lib_err == nil then
        local errs = {}
        for i = 1, #_M.LIBRARIES do
            local ok, l = pcall(ffi.load, _M.LIBRARIES[i])
            if ok then
                lib = l
                version = ffi_string(l.hs_version())
                break
            end
            errs[#errs + 1] = tostring(l)
        end
        if not lib then
            lib_err = table.concat(errs, "; ")
        end
    end
    return lib, lib_err
end

-- One scratch space for every list of this process, grown to fit each
-- list as it is loaded. A worker forked from the master gets its own copy.
local scratch = ffi.new("hs_scratch_t *[1]")

-- The scan stops at the first match: its handler asks it to by returning
-- non-zero. A Lua function as the handler would have to be called back from
-- the scan, which a JIT-compiled trace may not do ("bad callback"): every
-- function on the way to the scan would have to stay uncompiled, and
-- measured in the edge benchmark that made the access phase 7.9 us instead
-- of 1.2 us a request (PCRE alone: 2.2 us), the log phase after it slower as
-- well. The C library's abs() is the handler instead: it receives the
-- pattern's id as its one argument (the others are ignored by the C calling
-- conventions of every architecture the engine runs on) and returns it,
-- and ids count from 1, so it stops the scan at the first match without
-- any Lua code running.
ffi.cdef("int abs(int);")
local stop_at_first = ffi_cast("pavix_hs_match_handler", ffi.C.abs)

-- The first 128 bits of the SHA-256 of the engine's version and the
-- patterns, each preceded by its length and a ":", as the agent names the
-- file: a digest that one site's list cannot be made to share with
-- another's. nil and the reason when the server's OpenSSL has no SHA-256.
function _M.file_name(list)
    if not sha256.available then
        return nil, "the server's OpenSSL offers no SHA-256 to find the file by"
    end
    local parts = { version or "" }
    for i = 1, #list do
        local p = tostring(list[i])
        parts[#parts + 1] = #p .. ":" .. p
    end
    return sha256.digest_hex(concat(parts), 16) .. ".hsdb"
end

-- The field of the file at pos ("<length>\n<bytes>\n"): its bytes and the
-- position after it, or nil.
local function field(text, pos)
    local nl = str_find(text, "\n", pos, true)
    local len = nl and tonumber(str_sub(text, pos, nl - 1))
    if not len or nl + len > #text then
        return nil
    end
    return str_sub(text, nl + 1, nl + len), nl + len + 2
end

local database_mt = {}
database_mt.__index = database_mt

-- The compiled list of `list` from the file at path: a table with db (the
-- engine's database, nil when the engine took none of the patterns) and
-- refused (position -> the engine's reason, for each pattern left to the
-- other engine). nil and a sentence when the file is missing, is not for
-- this list, or the engine cannot read it.
local function read_list(path, list)
    local f, err = io_open(path, "rb")
    if not f then
        return nil, err
    end
    local text = f:read("*a")
    f:close()
    if not text or str_sub(text, 1, 11) ~= "pavix-hs 1\n" then
        return nil, path .. " is no compiled pattern list"
    end
    local nl = str_find(text, "\n", 12, true)
    local count = nl and tonumber(str_sub(text, 12, nl - 1))
    local pos = nl and nl + 1
    if count ~= #list then
        return nil, path .. " holds another list"
    end
    local refused = {}
    for i = 1, count do
        local p, reason
        p, pos = field(text, pos)
        if p ~= tostring(list[i]) then
            return nil, path .. " holds another list"
        end
        reason, pos = field(text, pos)
        if not reason then
            return nil, path .. " is cut short"
        end
        if reason ~= "" then
            refused[i] = reason
        end
    end
    nl = str_find(text, "\n", pos, true)
    local len = nl and tonumber(str_sub(text, pos, nl - 1))
    if not len or nl + len ~= #text then
        return nil, path .. " is cut short"
    end
    local db
    if len > 0 then
        local out = ffi.new("hs_database_t *[1]")
        local rc = lib.hs_deserialize_database(ffi_cast("const char *", text) + nl, len, out)
        if rc ~= HS_SUCCESS then
            return nil, "the engine cannot read " .. path .. " (error " .. rc .. ")"
        end
        db = ffi_gc(out[0], lib.hs_free_database)
        rc = lib.hs_alloc_scratch(db, scratch)
        if rc ~= HS_SUCCESS then
            return nil, "no scratch space for " .. path .. " (error " .. rc .. ")"
        end
    end
    return setmetatable({ db = db, refused = refused }, database_mt)
end

-- Loaded lists by file name, for as long as some site holds them: a list
-- shared by sites, or kept by a site across loads, is read once.
local loaded = setmetatable({}, { __mode = "v" })

-- The compiled form of list, found in dir (the agent's directory of them,
-- ending in "/"), or nil and the reason. Requires the engine.
function _M.load(dir, list)
    local name, err = _M.file_name(list)
    if not name then
        return nil, err
    end
    local entry = loaded[name]
    if entry then
        return entry
    end
    entry, err = read_list(dir .. name, list)
    if entry then
        loaded[name] = entry
    end
    return entry, err
end

local hs_scan

-- true when a pattern of the database occurs in subject (in its first len
-- bytes when len is given), false when none does; nil and the engine's code
-- for a failed scan.
function database_mt:search(subject, len)
    local rc = hs_scan(self.db, subject, len or #subject, 0, scratch[0], stop_at_first, nil)
    if rc == HS_SCAN_TERMINATED then
        return true
    end
    if rc == HS_SUCCESS then
        return false
    end
    return nil, rc
end

if _M.engine() then
    hs_scan = lib.hs_scan
end

return _M
