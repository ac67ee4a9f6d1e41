-- pavix_geo: placeholder module; its behaviour lands in a later change.
local _M = {}

return _M
