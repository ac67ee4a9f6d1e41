-- pavix.docfile: the document file as the loader sees it: its stamp, its
-- content with the digest taken while reading, and the slices that keep a
-- long load from holding up the worker's requests.
local ffi = require("ffi")

local ngx = ngx
local md5 = ngx.md5
local ngx_now = ngx.now
local update_time = ngx.update_time
local sleep = ngx.sleep
local tonumber = tonumber
local ipairs = ipairs
local pcall = pcall
local str_format = string.format
local concat = table.concat
local C = ffi.C
local ffi_cast = ffi.cast

local _M = {}

-- Slices. A load that the poll runs hands the worker back to its requests
-- every few milliseconds, so a large document delays no request by more
-- than one slice; the one at server start runs in the master, where nothing
-- waits and nothing may yield.
local SLICE = 0.005

local pacing = false
local slice_end = 0
local slice_cpu = 0
local longest_slice = 0

-- The processor time of the worker, to tell what the loader itself costs
-- from the time that other processes take on a busy machine.
pcall(ffi.cdef, [[
    typedef struct { long sec; long nsec; } pavix_timespec_t;
    int clock_gettime(int clock, pavix_timespec_t *ts);
]])
local CLOCK_THREAD_CPUTIME_ID = 3
local cpu_ts = ffi.new("pavix_timespec_t")

local function cpu_now()
    C.clock_gettime(CLOCK_THREAD_CPUTIME_ID, cpu_ts)
    return tonumber(cpu_ts.sec) + tonumber(cpu_ts.nsec) * 1e-9
end
_M.cpu_now = cpu_now

-- Yields when the current slice is used up; does nothing outside slices.
local function pace()
    if not pacing then
        return
    end
    update_time()
    if ngx_now() >= slice_end then
        local now_cpu = cpu_now()
        if now_cpu - slice_cpu > longest_slice then
            longest_slice = now_cpu - slice_cpu
        end
        -- A sleep of 0 would resume before the worker looks at its
        -- connections again (without the server patch that defers it).
        sleep(0.001)
        slice_cpu = cpu_now()
        update_time()
        slice_end = ngx_now() + SLICE
    end
end
_M.pace = pace

function _M.start_slices()
    pacing = true
    update_time()
    slice_end = ngx_now() + SLICE
    slice_cpu = cpu_now()
    longest_slice = 0
end

function _M.stop_slices()
    pacing = false
end

-- The longest processor time between two yields so far, the slice running
-- at now_cpu included.
function _M.longest_slice(now_cpu)
    local current = now_cpu - slice_cpu
    return longest_slice > current and longest_slice or current
end

-- Change detection. One statx per poll says whether the file may have
-- changed: another inode (the agent replaces the file by a rename), size,
-- or a modification or change time to the nanosecond. Only then is the
-- content read and fingerprinted. statx has one layout on every Linux
-- architecture, unlike struct stat.
local statx_buf
do
    pcall(ffi.cdef, [[
        typedef struct {
            int64_t sec;
            uint32_t nsec;
            int32_t reserved;
        } pavix_statx_time_t;
        typedef struct {
            uint32_t mask;
            uint32_t blksize;
            uint64_t attributes;
            uint32_t nlink;
            uint32_t uid;
            uint32_t gid;
            uint16_t mode;
            uint16_t spare0;
            uint64_t ino;
            uint64_t size;
            uint64_t blocks;
            uint64_t attributes_mask;
            pavix_statx_time_t atime, btime, ctime, mtime;
            uint32_t rdev_major, rdev_minor, dev_major, dev_minor;
            uint64_t spare2[14];
        } pavix_statx_t;
        int statx(int dirfd, const char *path, int flags, unsigned int mask,
                  pavix_statx_t *buf);
    ]])
    if pcall(function() return C.statx end) then
        statx_buf = ffi.new("pavix_statx_t")
    end
end

local AT_FDCWD = -100
local STATX_BASIC_STATS = 0x7ff

-- A file stamped less than this before it was read may still be rewritten
-- within the same tick of the file system's clock, leaving the same stamp:
-- its stamp is not trusted until it is older than that.
local SETTLE = 0.1

-- The file's identity as one string, and whether it is settled; nil when
-- the file cannot be looked at (or statx is unavailable).
function _M.stamp(path)
    if not statx_buf then
        return nil
    end
    local st = statx_buf
    if C.statx(AT_FDCWD, path, 0, STATX_BASIC_STATS, st) ~= 0 then
        return nil
    end
    local ctime = tonumber(st.ctime.sec) + tonumber(st.ctime.nsec) * 1e-9
    local stamp = str_format("%d:%d:%d:%d:%d.%09d:%d.%09d", st.dev_major, st.dev_minor,
                             tonumber(st.ino), tonumber(st.size),
                             tonumber(st.mtime.sec), st.mtime.nsec,
                             tonumber(st.ctime.sec), st.ctime.nsec)
    -- Every write and rename sets the change time from the clock; the
    -- modification time can be set to anything, and one ahead of the clock
    -- would keep the file unsettled, read whole at every poll.
    return stamp, ctime < ngx_now() - SETTLE
end

-- Reading. The content goes into memory outside the Lua heap a piece at a
-- time, with the fingerprint computed as it arrives. A Lua string of a whole
-- large document would be built (and its pages faulted in) in one go,
-- which stalls the worker for far longer than any of the work on it.
--
-- The memory is one mapping that every read reuses and that stays
-- resident between reads: fresh pages cost a fault each when first written,
-- which for a document of tens of megabytes is more processor time than
-- the digest and the decoding together (and so does handing them back with
-- MADV_FREE on a machine without swap). Its size follows the document's,
-- shrinking once the document is much smaller than the mapping.
-- One declaration at a time: another module may have declared some of them.
for _, decl in ipairs({
    "int open(const char *path, int flags, ...);",
    "long read(int fd, void *buf, size_t count);",
    "int close(int fd);",
    "void *mmap(void *addr, size_t length, int prot, int flags, int fd, long offset);",
    "void *mremap(void *old_address, size_t old_size, size_t new_size, int flags, ...);",
    "int munmap(void *addr, size_t length);",
    "char *strerror(int errnum);",
    "int MD5_Init(void *c);",
    "int MD5_Update(void *c, const void *data, size_t len);",
    "int MD5_Final(unsigned char *md, void *c);",
}) do
    pcall(ffi.cdef, decl)
end

-- The fingerprint is XXH3 from the xxhash library the agent itself links:
-- over tens of megabytes it takes a few milliseconds where MD5 takes some
-- fifty. MD5, taken as the content arrives, stays for a system without it.
local xxh3
do
    local ok, lib = pcall(ffi.load, "libxxhash.so.0")
    if ok then
        pcall(ffi.cdef, [[
            typedef struct { uint64_t low64; uint64_t high64; } pavix_xxh128_t;
            pavix_xxh128_t XXH3_128bits(const void *data, size_t len);
        ]])
        if pcall(function() return lib.XXH3_128bits end) then
            xxh3 = lib
        end
    end
end
local xxh3_out = xxh3 and ffi.new("pavix_xxh128_t[1]")

local md5_ctx
if not xxh3 and pcall(function() return C.MD5_Init, C.MD5_Update, C.MD5_Final end) then
    md5_ctx = ffi.new("uint8_t[256]")
end
local md5_out = ffi.new("unsigned char[16]")

local O_RDONLY_CLOEXEC = 0x80000
local EINTR = 4
local READ_CHUNK = 256 * 1024
local PROT_READ_WRITE = 3
local MAP_PRIVATE_ANONYMOUS = 0x22
local MREMAP_MAYMOVE = 1
local u8ptr = ffi.typeof("uint8_t *")
local intptr = ffi.typeof("intptr_t")

-- The mapping every read fills, its size, and the length of the content
-- last read into it; nil before the first read.
local held, held_cap, held_len

local function mapped(p)
    return ffi_cast(intptr, p) ~= -1
end

-- The held mapping, at least cap bytes of it, or nil when there is no
-- memory for that (the mapping held so far stays).
local function room(cap)
    if not held then
        local p = C.mmap(nil, cap, PROT_READ_WRITE, MAP_PRIVATE_ANONYMOUS, -1, 0)
        if not mapped(p) then
            return nil
        end
        held, held_cap = ffi_cast(u8ptr, p), cap
    elseif held_cap < cap then
        local p = C.mremap(held, held_cap, cap, MREMAP_MAYMOVE)
        if not mapped(p) then
            return nil
        end
        held, held_cap = ffi_cast(u8ptr, p), cap
    end
    return held
end

local function hex16(bytes)
    local hex = {}
    for i = 0, 15 do
        hex[i + 1] = str_format("%02x", bytes[i])
    end
    return concat(hex)
end

-- The content as a buffer that stays valid until the next read or
-- release, and its length, plus its fingerprint (nil for an empty file);
-- or nil and the error's text.
function _M.read(path)
    local fd = C.open(path, O_RDONLY_CLOEXEC)
    if fd < 0 then
        return nil, nil, nil, path .. ": " .. ffi.string(C.strerror(ffi.errno()))
    end
    local cap = held_cap or READ_CHUNK
    local buf = room(cap)
    local len = 0
    if md5_ctx then
        C.MD5_Init(md5_ctx)
    end
    while buf ~= nil do
        if cap - len < READ_CHUNK then
            cap = cap * 2
            buf = room(cap)
            if buf == nil then
                break
            end
        end
        local got = tonumber(C.read(fd, buf + len, READ_CHUNK))
        if got <= 0 then
            if got == 0 or ffi.errno() ~= EINTR then
                break
            end
        else
            if md5_ctx then
                C.MD5_Update(md5_ctx, buf + len, got)
            end
            len = len + got
            pace()
        end
    end
    C.close(fd)
    if buf == nil then
        return nil, nil, nil, path .. ": out of memory"
    end
    held_len = len
    -- A zero after the content, as after a Lua string's bytes: the
    -- document's scanner may look one byte past the end of a truncated
    -- document, where an earlier, longer one left its bytes behind. The
    -- loop above always leaves a chunk's room free.
    buf[len] = 0
    if len == 0 then
        return buf, 0, nil
    end
    if xxh3 then
        xxh3_out[0] = xxh3.XXH3_128bits(buf, len)
        return buf, len, hex16(ffi_cast(u8ptr, xxh3_out))
    end
    if md5_ctx then
        C.MD5_Final(md5_out, md5_ctx)
        return buf, len, hex16(md5_out)
    end
    return buf, len, md5(ffi.string(buf, len))
end

-- Done with the buffer of the last read; `all` gives back the whole
-- mapping, for a process that reads no more (the master once its workers
-- have the document).
function _M.release(all)
    if not held then
        return
    end
    if all then
        C.munmap(held, held_cap)
        held, held_cap, held_len = nil, nil, nil
        return
    end
    if not held_len or held_len * 4 >= held_cap then
        return
    end
    local cap = READ_CHUNK
    while cap - held_len < READ_CHUNK do
        cap = cap * 2
    end
    if cap < held_cap then
        local p = C.mremap(held, held_cap, cap, 0)
        if mapped(p) then
            held_cap = cap
        end
    end
end

return _M
