-- pavix.keys: the shared dictionaries and every key prefix the scripts
-- write in them, so that no two scripts spell one differently.
--
-- pavix_cc holds what a flood may push out (counters, captcha answers);
-- pavix_cfg what must stay until it expires (the salt, the blacklist), and
-- is only ever written without evicting; pavix_stats the minute counters.

return {
    CC_DICT = "pavix_cc",
    CFG_DICT = "pavix_cfg",
    STATS_DICT = "pavix_stats",

    -- pavix_cfg
    BLACKLIST = "bl:",          -- .. site id .. ":" .. address
    SALT = "__salt",            -- guards every pass cookie

    -- pavix_cc
    CC_COUNT = "cc:",           -- .. site id .. ":" .. address .. ":" .. window number
    CC_SITE_COUNT = "ccg:",     -- .. site id .. ":" .. window number
    CC_OFFENCES = "blk:",       -- .. site id .. ":" .. address
    CAPTCHA = "cap:",           -- .. identifier .. ":" .. address

    -- Either dictionary: the mark that the warning about the other one
    -- being full was written this minute, WARNED .. that one's name.
    WARNED = "warned:",

    -- pavix_stats
    STATS_SITES = "sl:",        -- .. minute: the sites that counted in it
    STATS_COUNTER = "st:",      -- .. minute .. ":" .. site id .. ":" .. field
}
