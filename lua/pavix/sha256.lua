-- pavix.sha256: SHA-256 and HMAC-SHA256 from the OpenSSL that the server
-- links, through the FFI.
--
-- OpenSSL's one-call HMAC() and ngx.hmac_sha1 both set the key up again on
-- every call, about 3 to 4 us each inside the server; the digest's own
-- context functions with the key's two padded blocks absorbed once (per
-- key, kept in the worker) make an HMAC two compressions, about 0.4 us.
local ffi = require("ffi")
local bit = require("bit")

local C = ffi.C
local ffi_copy = ffi.copy
local ffi_new = ffi.new
local ffi_str = ffi.string
local bxor = bit.bxor
local band = bit.band
local rshift = bit.rshift

-- One declaration at a time: another module may have declared some of them.
for _, decl in ipairs({
    -- OpenSSL's SHA256_CTX
    "typedef struct { uint32_t h[8]; uint32_t Nl, Nh; uint32_t data[16]; unsigned int num, md_len; }"
        .. " pavix_sha256_ctx;",
    "int SHA256_Init(pavix_sha256_ctx *c);",
    "int SHA256_Update(pavix_sha256_ctx *c, const void *data, size_t len);",
    "int SHA256_Final(unsigned char *md, pavix_sha256_ctx *c);",
}) do
    pcall(ffi.cdef, decl)
end

local _M = {}

-- false when the server's OpenSSL has no SHA256_Init (a build without it);
-- the checks that need the digest then let requests pass.
_M.available = pcall(function() return C.SHA256_Init, C.SHA256_Update, C.SHA256_Final end)

local ctx_t = ffi.typeof("pavix_sha256_ctx")
local CTX_SIZE = ffi.sizeof(ctx_t)
local work = ctx_t()
local digest = ffi_new("unsigned char[32]")
local block = ffi_new("unsigned char[64]")
local hex = ffi_new("char[64]")
local HEX_DIGITS = ffi_new("const char[17]", "0123456789abcdef")

-- The digest of text, valid until the next call: 32 bytes.
function _M.digest(text)
    C.SHA256_Init(work)
    C.SHA256_Update(work, text, #text)
    C.SHA256_Final(digest, work)
    return digest
end

-- Whether the digest of text starts with `bits` zero bits.
function _M.leading_zeros(text, bits)
    local d = _M.digest(text)
    local i = 0
    while bits >= 8 do
        if d[i] ~= 0 then
            return false
        end
        i, bits = i + 1, bits - 8
    end
    return bits == 0 or rshift(d[i], 8 - bits) == 0
end

-- The contexts that have absorbed the last key's inner and outer block.
local inner, outer = ctx_t(), ctx_t()
local current_key

local function absorb_key(key)
    ffi.fill(block, 64)
    if #key > 64 then
        ffi_copy(block, _M.digest(key), 32)
    else
        ffi_copy(block, key, #key)
    end
    for i = 0, 63 do
        block[i] = bxor(block[i], 0x36)
    end
    C.SHA256_Init(inner)
    C.SHA256_Update(inner, block, 64)
    -- 0x6a is 0x36 ^ 0x5c: the inner pad off, the outer one on
    for i = 0, 63 do
        block[i] = bxor(block[i], 0x6a)
    end
    C.SHA256_Init(outer)
    C.SHA256_Update(outer, block, 64)
    current_key = key
end

-- The first `bytes` bytes of digest (at most 32), in lower-case hexadecimal.
local function to_hex(d, bytes)
    for i = 0, bytes - 1 do
        local b = d[i]
        hex[2 * i] = HEX_DIGITS[rshift(b, 4)]
        hex[2 * i + 1] = HEX_DIGITS[band(b, 15)]
    end
    return ffi_str(hex, 2 * bytes)
end

-- The first `bytes` bytes (at most 32) of SHA-256(text), in lower-case
-- hexadecimal.
function _M.digest_hex(text, bytes)
    return to_hex(_M.digest(text), bytes)
end

-- The first `bytes` bytes (at most 32) of HMAC-SHA256(key, message), in
-- lower-case hexadecimal.
function _M.hmac_hex(key, message, bytes)
    if key ~= current_key then
        absorb_key(key)
    end
    ffi_copy(work, inner, CTX_SIZE)
    C.SHA256_Update(work, message, #message)
    C.SHA256_Final(digest, work)
    ffi_copy(work, outer, CTX_SIZE)
    C.SHA256_Update(work, digest, 32)
    C.SHA256_Final(digest, work)
    return to_hex(digest, bytes)
end

return _M
