-- pavix.memo: a worker's memory of answers that depend only on what asked
-- and on one text of the request: a pattern list's answer for a URI or a
-- User-Agent, an address list's for a client, a hotlink rule's for a
-- referer. Visitors repeat these texts request after request, so the
-- answer is looked up instead of worked out again, and the access chain
-- runs without loops that would keep the JIT from compiling it whole.
--
-- An answer is kept per owner (the prepared list or rule it came from) and
-- per exact text, so it can never be given for another list, another site
-- or another document: a list that a load replaces is a new owner. The
-- memory is bounded whatever visitors send: texts longer than max_len are
-- never kept, and once `limit` answers were kept the newest become the
-- older generation and the generation before is dropped, so a flood of new
-- texts costs only the work the memory would have saved.
--
-- The server's LuaJIT hashes a string of LONG bytes or more by some of its
-- bytes only (a shorter one whole), so visitors can send long texts of one
-- length that differ only in the bytes it skips: every such text alive lies
-- in one chain of the string table, which each new string of that length
-- is compared along. Kept by thousands, they made every request of such a
-- flood four to ten times dearer in CPU than without the memory; so a
-- generation keeps at most PER_LENGTH long texts of any one length.
local setmetatable = setmetatable

local LONG = 128
local PER_LENGTH = 64

local _M = {}

local memo_mt = {}
memo_mt.__index = memo_mt

-- Owners are weak keys: a list that no document holds any more is
-- collected with the answers kept for it.
local function generation()
    return setmetatable({}, { __mode = "k" })
end

function _M.new(limit, max_len)
    return setmetatable({
        limit = limit,
        max_len = max_len,
        recent = generation(),
        older = generation(),
        n = 0,
        -- length -> long texts of that length kept in the recent generation
        of_length = {},
    }, memo_mt)
end

-- The answer kept for owner and text, or nil.
function memo_mt:get(owner, text)
    local answers = self.recent[owner]
    local answer = answers and answers[text]
    if answer ~= nil then
        return answer
    end
    answers = self.older[owner]
    answer = answers and answers[text]
    if answer ~= nil then
        -- in use: keep it in the generation that survives the next turn
        self:put(owner, text, answer)
    end
    return answer
end

-- Keeps answer (true or false) for owner and text.
function memo_mt:put(owner, text, answer)
    local len = #text
    if len > self.max_len then
        return
    end
    if len >= LONG then
        local of_length = self.of_length
        local same = of_length[len] or 0
        if same >= PER_LENGTH then
            return
        end
        of_length[len] = same + 1
    end
    local recent = self.recent
    local answers = recent[owner]
    if not answers then
        answers = {}
        recent[owner] = answers
    end
    answers[text] = answer
    local n = self.n + 1
    if n >= self.limit then
        self.recent, self.older, n = generation(), recent, 0
        self.of_length = {}
    end
    self.n = n
end

return _M
