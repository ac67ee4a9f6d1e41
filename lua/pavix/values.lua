-- pavix.values: how the scripts read the decoded document's values.
local type = type
local floor = math.floor
local str_format = string.format
local null = require("cjson.safe").null

local _M = {}

-- v when it is a list (a table), an empty list otherwise.
function _M.list(v)
    if type(v) == "table" then
        return v
    end
    return {}
end

-- JSON null counts as a missing value.
function _M.absent(v)
    return v == nil or v == null
end

-- An integral number as its decimal digits, every one of them (tostring
-- keeps 14: "1.2345678901234e+14"); nil for anything else.
function _M.integer_text(v)
    if type(v) == "number" and v == floor(v) and v > -2 ^ 53 and v < 2 ^ 53 then
        return str_format("%d", v)
    end
    return nil
end

return _M
