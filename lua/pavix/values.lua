-- pavix.values: how the scripts read the decoded document's values.
local type = type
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

return _M
