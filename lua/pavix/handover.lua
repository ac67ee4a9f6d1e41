-- pavix.handover: workers that a reload retires keep accepting until a
-- worker of the new configuration accepts.
--
-- At a reload the master forks the new workers and, a tenth of a second
-- later, asks the old ones to leave; they close their listening sockets at
-- once. A new worker of a large configuration needs far longer than that
-- before it accepts (it writes into much of the memory it shares with the
-- master), and until then every connection waits in the listening queue,
-- /health included.
--
-- The master asks through a socket to each worker and falls back to the
-- signal when that socket would block. So as it loads a new configuration,
-- the master points the sockets of its current workers at one that always
-- would block; they then get the signal, which every worker holds back and
-- lets take effect only once a worker of a later configuration has
-- announced that it accepts, or at once when no later configuration is
-- coming (a stop, or a worker whose master is gone). Every other message
-- (a fast stop, reopening the logs) reaches them as its signal, unheld.
local ffi = require("ffi")
local keys = require("pavix.keys")
local process_type = require("ngx.process").type

local ngx = ngx
local ngx_log = ngx.log
local ERR = ngx.ERR
local ngx_now = ngx.now
local shared = ngx.shared
local C = ffi.C

local _M = {}

pcall(ffi.cdef, [[
    typedef struct { unsigned long bits[1024 / (8 * sizeof(unsigned long))]; } pavix_sigset_t;
    int sigemptyset(pavix_sigset_t *set);
    int sigaddset(pavix_sigset_t *set, int signum);
    int sigismember(const pavix_sigset_t *set, int signum);
    int sigprocmask(int how, const pavix_sigset_t *set, pavix_sigset_t *old);
    int sigpending(pavix_sigset_t *set);
    int getppid(void);
]])
pcall(ffi.cdef, [[
    typedef struct {
        int pid;
        int status;
        int channel[2];
        void *proc;
        void *data;
        char *name;
        unsigned respawn:1;
        unsigned just_spawn:1;
        unsigned detached:1;
        unsigned exiting:1;
        unsigned exited:1;
    } pavix_ngx_process_t;
    extern pavix_ngx_process_t ngx_processes[1024];
    extern intptr_t ngx_last_process;
]])
pcall(ffi.cdef, "int socketpair(int domain, int type, int protocol, int sv[2]);")
pcall(ffi.cdef, "int setsockopt(int fd, int level, int name, const void *value, unsigned len);")
pcall(ffi.cdef, "long write(int fd, const void *buf, size_t n);")
pcall(ffi.cdef, "int dup2(int from, int to);")
pcall(ffi.cdef, "long readlink(const char *path, char *buf, size_t size);")

-- The graceful stop that the master sends its workers (Linux numbering,
-- and the values of x86 and ARM).
local SIGQUIT = 3
local SIG_BLOCK = 0
local SIG_UNBLOCK = 1
local AF_UNIX = 1
local SOCK_STREAM_NONBLOCK_CLOEXEC = 1 + 0x800 + 0x80000
local SOL_SOCKET = 1
local SO_SNDBUF = 7
local EAGAIN = 11

-- Long enough for a new worker of a large configuration on a busy machine;
-- a worker whose successors die while starting leaves after this.
local GIVE_UP_AFTER = 30
-- How long the mark that a configuration's workers accept is kept.
local READY_KEPT = 2 * GIVE_UP_AFTER

local quit_set = ffi.new("pavix_sigset_t")
C.sigemptyset(quit_set)
C.sigaddset(quit_set, SIGQUIT)
local pending_set = ffi.new("pavix_sigset_t")

-- The configuration this Lua state belongs to: the master counts one up
-- each time it loads one, and its workers inherit the number.
local generation = 0
local master_pid = 0
local holding = false
local announced = false
local held_since = nil

local function dict()
    return shared[keys.CFG_DICT]
end

-- The name of the socket of file descriptor fd, as /proc shows it.
local link_buf = ffi.new("char[64]")
local function socket_name(fd)
    local n = C.readlink("/proc/self/fd/" .. fd, link_buf, 64)
    return n > 0 and ffi.string(link_buf, n) or nil
end

-- A socket whose every send would block: its peer never reads, and it is
-- filled up to its smallest buffer. The master keeps one for its life,
-- found again at each reload by the numbers kept in the dictionary.
local function blocking_socket(d)
    local kept = d:get(keys.BLOCKING_SOCKET)
    if kept then
        local fd, name = kept:match("^(%d+) (.+)$")
        if fd and socket_name(fd) == name then
            return tonumber(fd)
        end
    end
    local sv = ffi.new("int[2]")
    if C.socketpair(AF_UNIX, SOCK_STREAM_NONBLOCK_CLOEXEC, 0, sv) ~= 0 then
        return nil, "socketpair: " .. ffi.errno()
    end
    C.setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, ffi.new("int[1]", 1), 4)
    local junk = ffi.new("char[512]")
    for _ = 1, 4096 do
        if C.write(sv[0], junk, 512) < 0 then
            if ffi.errno() ~= EAGAIN then
                return nil, "write: " .. ffi.errno()
            end
            local name = socket_name(sv[0])
            d:safe_set(keys.BLOCKING_SOCKET, sv[0] .. " " .. (name or ""))
            return sv[0]
        end
    end
    return nil, "the socket never filled"
end

-- Points the master's socket to each of its current workers at the
-- blocking one.
local function retire_by_signal(d)
    local last = tonumber(C.ngx_last_process)
    if last == 0 then
        return
    end
    local fd, err = blocking_socket(d)
    if not fd then
        ngx_log(ERR, "pavix: 无法准备旧工作进程的交接，重载照旧进行: ", err)
        return
    end
    local procs = C.ngx_processes
    for i = 0, last - 1 do
        local p = procs[i]
        if p.pid ~= -1 and p.detached == 0 and p.exiting == 0 and p.channel[0] > 2
                and p.name ~= nil and ffi.string(p.name) == "worker process" then
            local name = socket_name(p.channel[0])
            if name and name:sub(1, 7) == "socket:" then
                C.dup2(fd, p.channel[0])
            end
        end
    end
end

-- In the master, as it loads a configuration (at start and at each reload).
function _M.init()
    local d = dict()
    if not d then
        return
    end
    -- Written without evicting, as everything in this dictionary; a full
    -- one leaves the reload as it was without the handover.
    d:safe_add(keys.GENERATION, 0)
    local n, err = d:incr(keys.GENERATION, 1)
    if not n then
        ngx_log(ERR, "pavix: 无法记录配置代次: ", err)
        return
    end
    generation = n
    -- Elsewhere (a test of the configuration, a signal to the master) the
    -- dictionary is that process's own, and there are no workers.
    if process_type() ~= "master" then
        return
    end
    -- A server that does not name its processes' table as this one does
    -- reloads as it would without the handover.
    local ok, failed = pcall(retire_by_signal, d)
    if not ok then
        ngx_log(ERR, "pavix: 无法准备旧工作进程的交接，重载照旧进行: ", failed)
    end
end

-- In each worker as it starts, before it accepts anything.
function _M.hold()
    if generation == 0 then
        return
    end
    if C.sigprocmask(SIG_BLOCK, quit_set, nil) ~= 0 then
        ngx_log(ERR, "pavix: 无法暂缓退出信号: ", ffi.errno())
        return
    end
    holding = true
    master_pid = C.getppid()
    announced = false
    held_since = nil
end

local function let_go()
    holding = false
    C.sigprocmask(SIG_UNBLOCK, quit_set, nil)
end

-- Whether the master asked this worker to leave; a worker that still holds
-- the signal back keeps serving meanwhile and should start nothing long.
function _M.leaving()
    if not holding then
        return false
    end
    C.sigpending(pending_set)
    return C.sigismember(pending_set, SIGQUIT) == 1
end

-- From the worker's event loop: says that a worker of this configuration
-- accepts, and lets a held-back stop take effect once that is no longer
-- needed; true when it did, and the worker now leaves.
function _M.step()
    if not holding then
        return false
    end
    local d = dict()
    if not announced then
        announced = true
        local ok, err = d:safe_set(keys.GENERATION_READY .. generation, true, READY_KEPT)
        if not ok then
            -- The old workers then leave only after GIVE_UP_AFTER.
            ngx_log(ERR, "pavix: 无法在 ", keys.CFG_DICT, " 中登记新工作进程已就绪: ", err)
        end
    end
    if not _M.leaving() then
        return false
    end
    local latest = d:get(keys.GENERATION) or generation
    local successor_ready = latest <= generation or C.getppid() ~= master_pid
    for g = generation + 1, latest do
        if successor_ready then
            break
        end
        successor_ready = d:get(keys.GENERATION_READY .. g) ~= nil
    end
    if successor_ready then
        let_go()
        return true
    end
    local now = ngx_now()
    held_since = held_since or now
    if now - held_since >= GIVE_UP_AFTER then
        ngx_log(ERR, "pavix: 新配置的工作进程 ", GIVE_UP_AFTER, " 秒内未就绪，旧工作进程仍按要求退出")
        let_go()
        return true
    end
    return false
end

return _M
