-- pavix.captcha_font: the captcha's stroke font, as a table from each
-- character to its strokes, a stroke being the list x1, y1, x2, y2, ... of
-- its points.
local sin, cos, rad = math.sin, math.cos, math.rad
local select, ipairs, pairs, type = select, ipairs, pairs, type

-- The picture draws each character from a small stroke font instead of
-- writing it as text, so the answer is nowhere in the document. A glyph is a
-- list of strokes drawn on a grid 10 wide and 14 high (y downwards), curves
-- as elliptic arcs; the points are worked out here once, centred on the
-- glyph's middle and scaled to a height of 1.
local function arc(cx, cy, rx, ry, from, to, steps)
    local points = {}
    for k = 0, steps do
        local a = rad(from + (to - from) * k / steps)
        points[2 * k + 1] = cx + rx * cos(a)
        points[2 * k + 2] = cy + ry * sin(a)
    end
    return points
end

-- A stroke from coordinates and arcs, in drawing order.
local function stroke(...)
    local out = {}
    for i = 1, select("#", ...) do
        local piece = select(i, ...)
        if type(piece) == "table" then
            for k = 1, #piece do
                out[#out + 1] = piece[k]
            end
        else
            out[#out + 1] = piece
        end
    end
    return out
end

-- A glyph turned half a circle about its middle: the 6 gives the 9.
local function turned(strokes)
    local out = {}
    for k, src in ipairs(strokes) do
        local points = {}
        for j = 1, #src, 2 do
            points[j], points[j + 1] = 10 - src[j], 14 - src[j + 1]
        end
        out[k] = points
    end
    return out
end

local P_BOWL = stroke(0, 14, 0, 0, arc(6, 3.6, 4, 3.6, -90, 90, 6), 0, 7.2)
local SIX = { stroke(arc(5.4, 7, 4.6, 7, -55, -250, 8), arc(5, 10, 5, 4, 110, -190, 10)) }

local FONT = {
    A = { stroke(0, 14, 5, 0, 10, 14), stroke(1.8, 9, 8.2, 9) },
    C = { stroke(arc(5, 7, 5, 7, -45, -315, 12)) },
    D = { stroke(0, 0, 0, 14, arc(4, 7, 6, 7, 90, -90, 8), 0, 0) },
    E = { stroke(10, 0, 0, 0, 0, 14, 10, 14), stroke(0, 7, 7, 7) },
    F = { stroke(10, 0, 0, 0, 0, 14), stroke(0, 7, 7, 7) },
    G = { stroke(arc(5, 7, 5, 7, -40, -320, 12), 10, 8, 6, 8) },
    H = { stroke(0, 0, 0, 14), stroke(10, 0, 10, 14), stroke(0, 7, 10, 7) },
    J = { stroke(10, 0, arc(5.5, 9.5, 4.5, 4.5, 0, 160, 6)) },
    K = { stroke(0, 0, 0, 14), stroke(10, 0, 0, 9.5), stroke(3.6, 6.1, 10, 14) },
    L = { stroke(0, 0, 0, 14, 10, 14) },
    M = { stroke(0, 14, 0, 0, 5, 9, 10, 0, 10, 14) },
    N = { stroke(0, 14, 0, 0, 10, 14, 10, 0) },
    P = { P_BOWL },
    Q = { stroke(arc(5, 7, 5, 7, -90, 270, 16)), stroke(6, 10, 10.5, 14.5) },
    R = { P_BOWL, stroke(5, 7.2, 10, 14) },
    S = { stroke(arc(5, 3.7, 4.6, 3.7, -20, -270, 7), arc(5, 10.7, 5, 3.3, -90, 160, 8)) },
    T = { stroke(0, 0, 10, 0), stroke(5, 0, 5, 14) },
    U = { stroke(0, 0, arc(5, 9, 5, 5, 180, 0, 8), 10, 0) },
    V = { stroke(0, 0, 5, 14, 10, 0) },
    W = { stroke(0, 0, 2.5, 14, 5, 4, 7.5, 14, 10, 0) },
    X = { stroke(0, 0, 10, 14), stroke(10, 0, 0, 14) },
    Y = { stroke(0, 0, 5, 7), stroke(10, 0, 5, 7, 5, 14) },
    ["3"] = { stroke(arc(5, 3.6, 4.6, 3.6, -160, 90, 8), arc(5, 10.6, 5, 3.4, -90, 160, 8)) },
    ["4"] = { stroke(7.5, 14, 7.5, 0, 0, 10, 10, 10) },
    ["5"] = { stroke(9.5, 0, 1.2, 0, 0.6, 6.4, arc(5, 9.6, 5, 4.4, -130, 160, 10)) },
    ["6"] = SIX,
    ["7"] = { stroke(0, 0, 10, 0, 3.5, 14) },
    ["8"] = { stroke(arc(5, 3.5, 4.2, 3.5, 90, -270, 12)), stroke(arc(5, 10.5, 5, 3.5, -90, 270, 14)) },
    ["9"] = turned(SIX),
}

local glyphs = {}
for c, strokes in pairs(FONT) do
    local out = {}
    for k, src in ipairs(strokes) do
        local points = {}
        for j = 1, #src, 2 do
            points[j], points[j + 1] = (src[j] - 5) / 14, (src[j + 1] - 7) / 14
        end
        out[k] = points
    end
    glyphs[c] = out
end

return glyphs
