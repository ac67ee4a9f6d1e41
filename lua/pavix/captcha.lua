-- pavix.captcha: the picture challenge: a page with a picture of four
-- characters, and the check of the answer sent back.
local keys = require("pavix.keys")
local pass = require("pavix.pass")
local random = require("pavix.random")
local sha256 = require("pavix.sha256")
local respond = require("pavix.respond")
local dictwarn = require("pavix.dictwarn")
local FONT = require("pavix.captcha_font")

local ngx = ngx
local ngx_var = ngx.var
local ngx_header = ngx.header
local ngx_redirect = ngx.redirect
local get_uri_args = ngx.req.get_uri_args
local type = type
local floor = math.floor
local math_random = math.random
local sin, cos, rad, sqrt = math.sin, math.cos, math.rad, math.sqrt
local str_byte = string.byte
local str_find = string.find
local str_lower = string.lower
local str_sub = string.sub
local format = string.format
local gsub = string.gsub
local concat = table.concat
local random_bytes = random.bytes
local salt = pass.salt
local captcha_pass = pass.captcha_pass
local hmac_hex = sha256.hmac_hex
local deny = respond.deny
local captcha_evicting = dictwarn.captcha_evicting

local captcha_dict = ngx.shared[keys.CAPTCHA_DICT]
local CAPTCHA_KEY = keys.CAPTCHA

local _M = {}

local WRONG_ANSWER = "验证码错误，请重试"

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

-- GLYPHS[place in ALPHABET + 1]
local GLYPHS = {}
for i = 1, ALPHABET_SIZE do
    GLYPHS[i] = FONT[str_sub(ALPHABET, i, i)]
end

local SVG_OPEN = '<svg xmlns="http://www.w3.org/2000/svg" width="130" height="46" viewBox="0 0 130 46">'
local SVG_LINE = '<line x1="%d" y1="%d" x2="%d" y2="%d" stroke="#9db8d8" stroke-width="1"/>'
local SVG_GLYPH = '<path d="%s" fill="none" stroke="#%02x5f%02x" stroke-width="%.1f"'
    .. ' stroke-linecap="round" stroke-linejoin="round"/>'
local SVG_CLOSE = '</svg>'

local CAPTCHA_HEAD = respond.PAGE_HEAD .. '访问验证</title></head>'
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
    local height = math_random(17, 23)
    local sx = height * (0.85 + 0.25 * math_random())
    local sy = height * (0.9 + 0.15 * math_random())
    local shear = 0.5 * math_random() - 0.25
    local angle = rad(math_random(-22, 22))
    local c, s = cos(angle), sin(angle)
    local piece = 0.09 + 0.08 * math_random()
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
                pieces = floor(sqrt(dx * dx + dy * dy) / piece + math_random())
                if pieces < 1 then
                    pieces = 1
                end
                dx, dy = dx / pieces, dy / pieces
            end
            for q = 0, j < last and pieces - 1 or 0 do
                local v = (y0 + q * dy) * sy
                local u = (x0 + q * dx) * sx + shear * v
                local x = cx + u * c - v * s + math_random() - 0.5
                local y = cy + u * s + v * c + math_random() - 0.5 + wave_height * sin(x * wave_step + wave_start)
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
        parts[n] = format(SVG_LINE, math_random(0, 120), math_random(4, 42), math_random(10, 130), math_random(4, 42))
    end
    local wave_height, wave_step, wave_start = 0.6 + math_random(), 0.1 + 0.08 * math_random(), 6.28 * math_random()
    local rest = answer
    for i = 4, 1, -1 do
        local place = rest % ALPHABET_SIZE
        rest = (rest - place) / ALPHABET_SIZE
        local d = glyph_path(GLYPHS[place + 1], 23 + 28 * (i - 1) + math_random(-3, 3), 23 + math_random(-3, 3),
            wave_height, wave_step, wave_start)
        parts[4 + i] = format(SVG_GLYPH, d, math_random(20, 90), math_random(60, 200), 2 + 0.8 * math_random())
    end
    parts[9] = SVG_CLOSE
    return concat(parts, "", 1, 9)
end

-- One captcha is pending per address and site: a new picture replaces the
-- previous one, so an address that asks for pictures without end holds one
-- key, and only answers from that address reach it. The key keeps one
-- number, the picture's serial (32 random bits) times ANSWERS plus the
-- answer. The identifier the page carries is an HMAC of the serial, the
-- site and the address under the salt: it names this picture alone, and a
-- submitted one is checked without being stored.
local function captcha_key(ip, site)
    return CAPTCHA_KEY .. site .. ":" .. ip
end

local function identifier(key, ip, site, serial)
    return hmac_hex(key, "captcha-id|" .. site .. "|" .. serial .. "|" .. ip, ID_LEN / 2)
end

-- Claiming a picture adds CLAIMED to its number, beyond every unclaimed one
-- (2^32 * ANSWERS is about 3.0e15, 2^52 4.5e15), so only the first claim,
-- even of submissions racing in other workers, sees a number below twice
-- CLAIMED. The number stays below 2^53, where every integer is exact.
local CLAIMED = 2 ^ 52

local function new_serial()
    local b = random_bytes(4)
    if not b then
        return nil
    end
    local b1, b2, b3, b4 = str_byte(b, 1, 4)
    return ((b1 * 256 + b2) * 256 + b3) * 256 + b4
end

local function serve(ip, site, err_text)
    local key = sha256.available and salt()
    local serial = key and new_serial()
    local answer = serial and new_answer()
    if not answer then
        return true
    end
    local id = identifier(key, ip, site, serial)
    local _, _, evicted = captcha_dict:set(captcha_key(ip, site), serial * ANSWERS + answer, 300)
    if evicted then
        captcha_evicting()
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

-- A picture takes one answer, right or wrong: the first submission from its
-- address claims it, and a wrong one gets a new picture in its place. The
-- claimed number stays until the next picture replaces it or it lapses.
local function verify(ip, site)
    local args = get_uri_args()
    local id, code = args.cc_id, args.cc_code
    if id == nil or code == nil then
        return false
    end
    -- A field sent twice or without a value does not arrive as a text and
    -- never matches an answer.
    local key = type(id) == "string" and #id == ID_LEN and salt()
    if key then
        local claimed = captcha_dict:incr(captcha_key(ip, site), CLAIMED)
        if claimed and claimed < 2 * CLAIMED then
            local stored = claimed - CLAIMED
            local answer = stored % ANSWERS
            if answer == answer_number(code) and id == identifier(key, ip, site, (stored - answer) / ANSWERS) then
                local cookie = captcha_pass(ip, site)
                if cookie then
                    ngx_header["Set-Cookie"] = "pavix_t=" .. cookie .. "; path=/; max-age=86400"
                end
                return ngx_redirect(safe_back(args.cc_back), 302)
            end
        end
    end
    return serve(ip, site, WRONG_ANSWER)
end

-- Passes the request with the right answer to the address's picture on the
-- site (its id as text): redirected back to where it was going, with the
-- pass cookie; answers every other request with a new picture.
function _M.check(ip, site)
    if not captcha_dict then
        return
    end
    if not verify(ip, site) then
        return serve(ip, site)
    end
end

return _M
