-- pavix.random: bytes from the kernel's secure generator, for what a
-- visitor must not guess (the salt, captcha identifiers and answers, the
-- loader's marker). The seeded Lua generator and the clock are guessable.
local io_open = io.open
local str_byte = string.byte
local format = string.format
local get_phase = ngx.get_phase

local _M = {}

-- A worker keeps the device open, unbuffered so no bytes are ever held
-- where another process could share them, and a flood that exhausts file
-- descriptors cannot starve it. Bytes drawn in the master (the loader at
-- server start) come from a handle closed again, so no worker inherits it.
local urandom

-- n bytes as a string, or nil when the device cannot be read.
function _M.bytes(n)
    local f = urandom
    if not f then
        f = io_open("/dev/urandom", "rb")
        if not f then
            return nil
        end
        f:setvbuf("no")
        if get_phase() ~= "init" then
            urandom = f
        end
    end
    local bytes = f:read(n)
    if f ~= urandom then
        f:close()
    end
    if not bytes or #bytes ~= n then
        if f == urandom then
            urandom:close()
            urandom = nil
        end
        return nil
    end
    return bytes
end

local bytes = _M.bytes
local HEX16 = string.rep("%02x", 16)

-- 16 bytes as 32 lower-case hex digits, or nil as bytes.
function _M.hex16()
    local b = bytes(16)
    return b and format(HEX16, str_byte(b, 1, 16))
end

return _M
