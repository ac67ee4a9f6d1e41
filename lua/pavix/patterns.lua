-- pavix.patterns: the regular-expression engine behind the URI and
-- User-Agent lists: compiling a list, joining it into one alternation, and
-- searching a text.
--
-- A compiled pattern p has p.src (the pattern as the operator wrote it),
-- p:search(text) (true, false, or nil and the engine's code when it gave
-- up) and p:match(text) (true, or nil; giving up counts as found).
local ffi = require("ffi")
local core_regex = require("resty.core.regex")

local ngx = ngx
local ngx_log = ngx.log
local WARN = ngx.WARN
local re_compile = core_regex.re_match_compile
local re_exec = ffi.C.ngx_http_lua_ffi_exec_regex
local tostring = tostring
local setmetatable = setmetatable
local pcall = pcall
local str_byte = string.byte
local str_sub = string.sub
local str_match = string.match
local str_find = string.find
local concat = table.concat

local _M = {}

-- A compiled pattern holds the engine's compiled form for as long as its
-- document is in force (freed with it by the garbage collector). The engine's
-- own cache ("o") is shared by every pattern of every site and bounded: a
-- node carrying more patterns than it holds would compile on every request.
--
-- The configuration's lua_regex_match_limit bounds the backtracking of one
-- search; a search that reaches it gives up rather than burn the worker.
local PCRE_ERROR_NOMATCH = -1
local PCRE_ERROR_JIT_STACKLIMIT = -27

-- The JIT keeps its backtracking on a stack of its own, 32 KB unless given
-- one; a long subject exhausts that long before the match limit, and the
-- interpreter that must then answer is several times slower per step. A
-- larger stack, reserved once per worker and touched only as deep as a
-- search goes, keeps such searches in the JIT. It can only be set before
-- the first pattern is compiled, which the server's initialisation is.
local JIT_STACK_SIZE = 1024 * 1024
do
    local ok, re_opt = pcall(require, "ngx.re")
    if ok then
        ok = pcall(re_opt.opt, "jit_stack_size", JIT_STACK_SIZE)
    end
    if not ok then
        ngx_log(WARN, "pavix: 无法设置正则 JIT 栈大小，长文本的匹配将更慢")
    end
end

-- "." matches a line break too: a URI's decoded spellings can hold one
-- ("%0a"), which would otherwise split a match such as "select.+from" that
-- the origin reads straight across. The request line and its headers never
-- hold one, so their searches are as before.
local COMPILE_OPTIONS = "s"

local pattern_mt = {}
pattern_mt.__index = pattern_mt

-- true: found; false: not found; nil, code: the engine gave up.
local function outcome(rc)
    if rc >= 0 then
        return true
    end
    if rc == PCRE_ERROR_NOMATCH then
        return false
    end
    return nil, rc
end

-- Whether the pattern occurs in subject (as outcome). Only an exhausted JIT
-- stack is asked again, of the interpreter, which keeps its own stack; a
-- search that reached the match limit would only spend as much again.
function pattern_mt:search(subject)
    local rc = re_exec(self.re, self.flags, subject, #subject, 0)
    if rc ~= PCRE_ERROR_JIT_STACKLIMIT then
        return outcome(rc)
    end
    local slow = self.slow
    if slow == nil then
        slow = re_compile(self.body, COMPILE_OPTIONS)
        -- The match limit travels in the engine's study data, which it
        -- leaves out when studying found nothing to note: such a search
        -- would run unbounded.
        if not slow or slow.regex_sd == nil then
            slow = false
        end
        self.slow = slow
    end
    if not slow then
        return nil, rc
    end
    return outcome(re_exec(slow, 0, subject, #subject, 0))
end

-- A true value when the pattern occurs in subject, nil otherwise. Patterns
-- are blacklists: a search that gives up counts as found.
function pattern_mt:match(subject)
    if self:search(subject) ~= false then
        return true
    end
    return nil
end

-- A pattern that begins with ".*" (after its own flags) occurs in a text
-- exactly where the rest of it occurs; one that begins with ".+" exactly
-- where "." and the rest do. The engine's match limit, though, charges such
-- a pattern a step for every character the repeat gives back, so
-- "(?i).*(bot|spider)" gives up on the User-Agent of every current browser,
-- and a search that gives up refuses. The repeat is left out of what is
-- compiled. A "^" before it goes too: with "." matching line breaks (below)
-- that changes nothing, and under the pattern's own "(?-s)" the rest is
-- searched past a line break as well, which only a visitor who hides a match
-- behind one loses by.
local function without_leading_repeat(src)
    local flags = str_match(src, "^%(%?[%a%-]*%)") or ""
    local rest = str_sub(src, #flags + 1)
    local lead = str_match(rest, "^%^?%.[%*%+]%??")
    if not lead then
        return src
    end
    local after = str_byte(rest, #lead + 1)
    -- a possessive repeat, or a quantifier that would now stand alone
    if after == 42 or after == 43 or after == 63 or after == 123 then
        return src
    end
    local keep = str_find(lead, "+", 1, true) and "." or ""
    return flags .. keep .. str_sub(rest, #lead + 1)
end

-- src: the pattern as the operator wrote it; body: what is compiled. nil
-- and the engine's message when it does not compile.
local function compile(src)
    local body = without_leading_repeat(src)
    local re, err, flags = re_compile(body, "j" .. COMPILE_OPTIONS)
    if not re then
        return nil, err
    end
    return setmetatable({ src = src, body = body, re = re, flags = flags }, pattern_mt)
end

-- The compiled patterns of list (texts), in order. A pattern that does
-- not compile is left out, and { kind =, src =, err = } appended to broken.
function _M.compile_list(list, kind, broken)
    local out = {}
    for i = 1, #list do
        local src = tostring(list[i])
        local re, err = compile(src)
        if re then
            out[#out + 1] = re
        else
            broken[#broken + 1] = { kind = kind, src = src, err = err }
        end
    end
    return out
end

-- Constructs whose meaning changes when the pattern becomes one branch of a
-- larger one: group numbers and names, recursion, verbs that cut
-- backtracking across branches, quoting and comments that run to the end.
local NOT_JOINABLE = { "\\Q", "(*", "(?(", "(?R", "(?P", "(?&", "(?|", "(?<", "(?'",
                       "\\g", "\\k", "#" }

local function joinable(src)
    for i = 1, #NOT_JOINABLE do
        if str_find(src, NOT_JOINABLE[i], 1, true) then
            return false
        end
    end
    -- back references, recursion by number, the extended-syntax flag
    return not (str_find(src, "\\%d") or str_find(src, "%(%?[%+%-]?%d")
                or str_find(src, "%(%?[%a%-]*x"))
end

-- The chain only asks whether any pattern occurs, so a list of patterns that
-- keep their meaning as branches is searched as one alternation: one pass
-- over the subject instead of one per pattern. nil means search one by one.
local function join(compiled)
    local n = #compiled
    if n == 0 then
        return nil
    end
    if n == 1 then
        return compiled[1]
    end
    local branches = {}
    for i = 1, n do
        local src = compiled[i].body
        if not joinable(src) then
            return nil
        end
        branches[i] = "(?:" .. src .. ")"
    end
    return compile(concat(branches, "|"))
end

-- Constructs through which what follows a match can decide it: end
-- anchors, word boundaries and lookaheads read past it, and atomic groups,
-- possessive repeats, verbs and conditionals can cut off the way to it. A
-- pattern without any of them that occurs in a text occurs in every longer
-- text that begins with it. Quoted or escaped forms count too: a needless
-- search at worst.
local READS_PAST = { "$", "\\z", "\\Z", "\\b", "\\B", "\\R", "\\X", "(?=", "(?!", "(?>", "*+", "++",
                     "?+", "}+", "(*", "(?(", "(?R", "(?&", "(?P>", "\\g" }

local function reads_past(src)
    for i = 1, #READS_PAST do
        if str_find(src, READS_PAST[i], 1, true) then
            return true
        end
    end
    -- recursion by number
    return str_find(src, "%(%?[%+%-]?%d") ~= nil
end

-- The patterns of a list (as the loader compiled them) whose match in the
-- front part of a text may vanish in the whole text, with their
-- alternation as join builds it: the only ones that need asking about the
-- front part once the whole text was searched.
function _M.reading_past(compiled)
    local out = {}
    for i = 1, #compiled do
        if reads_past(compiled[i].src) then
            out[#out + 1] = compiled[i]
        end
    end
    return out, join(out)
end

_M.join = join
_M.reads_past = reads_past

return _M
