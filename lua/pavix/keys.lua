-- pavix.keys: the shared dictionaries and every key prefix the scripts
-- write in them, so that no two scripts spell one differently.
--
-- pavix_cc holds the counters and pavix_captcha the pending captchas, one
-- per address and site, each pushing out its own oldest keys when a flood
-- of addresses fills it, never the other's; pavix_cfg what must stay until
-- it expires (the salt, the blacklist), and is only ever written without
-- evicting; pavix_stats the minute counters.

return {
    CC_DICT = "pavix_cc",
    CAPTCHA_DICT = "pavix_captcha",
    CFG_DICT = "pavix_cfg",
    STATS_DICT = "pavix_stats",

    -- pavix_cfg
    BLACKLIST = "bl:",          -- .. site id .. ":" .. address
    SALT = "__salt",            -- guards every pass cookie
    GENERATION = "__generation",            -- configurations the master loaded
    GENERATION_READY = "__ready:",          -- .. generation: its workers accept
    BLOCKING_SOCKET = "__blocking_socket",   -- the master's: its descriptor and name

    -- pavix_cc
    CC_COUNT = "cc:",           -- .. site id .. ":" .. address .. ":" .. window number
    CC_SITE_COUNT = "ccg:",     -- .. site id .. ":" .. window number
    CC_OFFENCES = "blk:",       -- .. site id .. ":" .. address

    -- pavix_captcha
    CAPTCHA = "cap:",           -- .. site id .. ":" .. address

    -- pavix_cfg (pavix_cc for pavix_cfg's own): the mark that the warning
    -- about a full dictionary was written this minute, WARNED .. its name.
    WARNED = "warned:",

    -- pavix_stats
    STATS_SITES = "sl:",        -- .. minute: the sites that counted in it
    STATS_COUNTER = "st:",      -- .. minute .. ":" .. site id .. ":" .. field
    STATS_PENDING = "sp:",      -- .. minute: workers holding counts of it not yet written
}
