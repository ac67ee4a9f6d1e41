#include "agent/agent.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "agent/orphans.hpp"
#include "agent/procfs.hpp"
#include "agent/process.hpp"
#include "agent/text.hpp"
#include "assets/assets.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "edgeconf/codec.hpp"
#include "render/render.hpp"
#include "render/update.hpp"

namespace pavix::agent {

namespace {

constexpr size_t kErrorBodyLimit = 512;

// Decodes one UTF-8 sequence at the front of s; returns its length, or 0 when
// it is not a valid sequence.
size_t decodeFront(std::string_view s, char32_t& cp) {
    auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
    if (s.empty()) return 0;
    if (b(0) < 0x80) return cp = b(0), 1;
    size_t len = (b(0) & 0xE0) == 0xC0 ? 2 : (b(0) & 0xF0) == 0xE0 ? 3 : (b(0) & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || s.size() < len) return 0;
    cp = b(0) & (0xFF >> (len + 1));
    for (size_t i = 1; i < len; ++i) {
        if ((b(i) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i) & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return len;
}

bool isUnicodeSpace(char32_t c) {
    switch (c) {
        case '\t':
        case '\n':
        case '\v':
        case '\f':
        case '\r':
        case ' ':
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

// Trims white space, Unicode's included, from both ends; bytes that are not
// valid UTF-8 are never trimmed.
std::string_view trimSpace(std::string_view s) {
    while (!s.empty()) {
        char32_t cp;
        size_t n = decodeFront(s, cp);
        if (n == 0 || !isUnicodeSpace(cp)) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        bool trimmed = false;
        for (size_t n = 1; n <= 4 && n <= s.size(); ++n) {
            char32_t cp;
            if (decodeFront(s.substr(s.size() - n), cp) == n) {
                if (isUnicodeSpace(cp)) {
                    s.remove_suffix(n);
                    trimmed = true;
                }
                break;
            }
        }
        if (!trimmed) break;
    }
    return s;
}

size_t siteCount(const edgeconf::Config& cfg) { return cfg.Sites ? cfg.Sites->size() : 0; }

}  // namespace

std::string readAll(std::string_view body) { return std::string(trimSpace(body.substr(0, kErrorBodyLimit))); }

Agent Agent::New(std::string_view masterURL, std::string name, std::string token, std::string workdir,
                 std::string openresty, bool dryRun, std::chrono::milliseconds interval) {
    while (!masterURL.empty() && masterURL.back() == '/') masterURL.remove_suffix(1);
    Agent a;
    a.MasterURL = std::string(masterURL);
    a.Name = std::move(name);
    a.Token = std::move(token);
    a.Workdir = std::move(workdir);
    a.Openresty = std::move(openresty);
    a.DryRun = dryRun;
    a.Interval = interval;
    return a;
}

std::string Agent::confPath() const {
    return (std::filesystem::path(Workdir) / "conf" / "nginx.conf").string();
}

Status Agent::RunOnce() {
    return syncOnce();
}

Result<HttpResponse> Agent::authedReq(std::string_view method, std::string url,
                                      std::optional<std::string_view> body) {
    return authedReq(client, method, std::move(url), body);
}

Result<HttpResponse> Agent::authedReq(HttpClient& via, std::string_view method, std::string url,
                                      std::optional<std::string_view> body) {
    HttpRequest req;
    req.method = std::string(method);
    req.url = std::move(url);
    req.headers = {"Authorization: Bearer " + Token, "Content-Type: application/json"};
    req.body = body;
    return via.send(req);
}

Status Agent::syncOnce() {
    auto resp = authedReq(fetchClient, "GET", MasterURL + "/api/node/config");
    if (!resp) return fail(resp.error());
    if (resp->status != 200) return fail(cat("拉取配置 HTTP ", resp->status, ": ", readAll(resp->body)));

    // The applied document is let go while the new one is decoded, so a sync
    // holds at most the reply and one document; a sync that does not apply
    // takes it back from the scripts' copy, which is what the relay needs.
    lastCfg.reset();
    struct TakeBack {
        Agent& agent;
        ~TakeBack() {
            if (agent.lastCfg) return;
            auto text = readWholeFile((std::filesystem::path(agent.Workdir) / render::kScriptsCopy).string());
            if (!text) return;
            if (auto applied = edgeconf::decodeConfig(*text)) agent.lastCfg = std::move(*applied);
        }
    } takeBack{*this};

    auto cfg = edgeconf::decodeConfig(resp->body);
    if (!cfg) return fail(Error::wrap("配置解析失败: ", cfg.error()));
    // The fetched reply is no longer needed; release it before rendering so a
    // large document is not held twice.
    std::string().swap(resp->body);
    const edgeconf::Config& doc = *cfg;

    // From here on a failure leaves the work directory as the running server
    // uses it, and says so once.
    auto rolledBack = [&](Error err, std::optional<render::Update>& update) -> Status {
        Status undone = update ? update->rollback() : Status{};
        if (undone) {
            logLine(cat("[agent] 配置 version=", doc.Version, " 未生效，工作目录已回滚到上一版配置"));
        } else {
            logLine(cat("[agent] 配置 version=", doc.Version, " 未生效，回滚工作目录失败: ", undone.error().message,
                        "（上一版文件留在 ", Workdir, "/", render::kPreviousDir, "）"));
        }
        return fail(std::move(err));
    };
    std::optional<render::Update> update;
    auto staged = render::Update::stage(doc, Workdir);
    if (!staged) return rolledBack(staged.error(), update);
    update.emplace(std::move(*staged));
    if (auto st = update->install(); !st) return rolledBack(st.error(), update);

    if (!DryRun) {
        // The scripts poll their copy every second: it goes live only after
        // the server accepted the configuration it belongs to.
        if (auto st = testEdge(); !st) return rolledBack(st.error(), update);
        if (auto st = update->installScriptsCopy(); !st) return rolledBack(st.error(), update);
        if (auto st = reloadOrStart(true); !st) return rolledBack(st.error(), update);
    } else if (auto st = update->installScriptsCopy(); !st) {
        return rolledBack(st.error(), update);
    }
    update->commit();

    lastVersion = doc.Version;
    const size_t sites = siteCount(doc);
    const int64_t version = doc.Version;
    lastCfg = std::move(*cfg);
    if (DryRun) {
        logLine(cat("[agent] [dry-run] 配置已渲染到 ", Workdir, "（不操作 OpenResty），version=", version,
                    " sites=", sites));
        return {};
    }
    // The record is informational only; a node that cannot write it still
    // serves the new configuration.
    (void)saveState(version);
    logLine(cat("[agent] 配置已生效: version=", version, " sites=", sites));
    return {};
}

Status Agent::saveState(int64_t version) {
    std::string path = (std::filesystem::path(Workdir) / "state.json").string();
    std::string content = cat("{\"version\":", version, "}");
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(cat("open ", path, ": ", std::strerror(errno)));
    size_t done = 0;
    while (done < content.size()) {
        ssize_t w = ::write(fd, content.data() + done, content.size() - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            int err = errno;
            ::close(fd);
            return fail(cat("write ", path, ": ", std::strerror(err)));
        }
        done += static_cast<size_t>(w);
    }
    if (::close(fd) != 0) return fail(cat("close ", path, ": ", std::strerror(errno)));
    return {};
}

Status Agent::reloadEdge(bool allowStart) {
    if (auto st = testEdge(); !st) return st;
    return reloadOrStart(allowStart);
}

Status Agent::testEdge() {
    auto test = runProcess({Openresty, "-t", "-c", confPath()}, Output::Discard, limits.test);
    if (!test.status) return fail(Error::wrap("openresty -t 配置校验失败: ", test.status.error()));
    return {};
}

Status Agent::reloadOrStart(bool allowStart) {
    std::string conf = confPath();
    // No master of ours is named by the pid file (it is empty after a start
    // on a full disk, or names a master killed outright): a reload could
    // only fail, now and for every later version. Its leftover processes
    // make way for a server started anew.
    const bool master = serverMaster() != 0;
    if (!master) retireOrphans();
    // A master that is alive but too busy to answer takes the reload; a
    // second server would only fail on every port.
    if (master || edgeAlive()) {
        auto reload = runProcess({Openresty, "-s", "reload", "-c", conf}, Output::Capture, limits.reload);
        if (reload.status) {
            logLine("[agent] OpenResty 已优雅重载");
            return {};
        }
        // The master may have gone since it was looked up; its workers then
        // still answer, and only a new server takes the version.
        if (serverMaster() != 0 || !retireOrphans())
            return fail(cat("reload 失败: ", reload.status.error().message, ": ", oneLine(reload.output)));
    }
    if (!allowStart) return fail("openresty 未运行且未允许启动");
    auto start = runProcess({Openresty, "-c", conf}, Output::Capture, limits.start);
    if (!start.status) return fail(cat("启动失败: ", start.status.error().message, ": ", oneLine(start.output)));
    logLine("[agent] OpenResty 已启动");
    return {};
}

bool Agent::retireOrphans() {
    // Processes of a server whose master was killed: workers answer, but no
    // reload reaches them and a new server cannot bind their ports. They are
    // asked to finish their requests and go.
    const std::vector<int> orphans = orphanedServerProcesses(absoluteLogDir());
    if (orphans.empty()) return false;
    std::string list;
    for (int pid : orphans) {
        list += cat(list.empty() ? "" : " ", pid);
        ::kill(pid, SIGQUIT);
    }
    logLine(cat("[agent] OpenResty 主进程已不在，遗留进程 ", list, " 已令其退出"));
    // They close their listening sockets at once on that signal and end
    // once their open requests are done; found again while still ending,
    // they would be reported twice.
    auto gone = [](int pid) {
        auto status = processStatus(pid);
        return !status || status->state == 'Z';
    };
    for (int i = 0; i < 30 && !std::ranges::all_of(orphans, gone); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return true;
}

bool Agent::edgeAlive() {
    HttpRequest req;
    req.url = std::string(kHealthURL);
    req.direct = true;
    std::lock_guard lock(*probeLock);
    auto resp = probeClient.send(req);
    return resp && resp->status == 200;
}

std::string Agent::absoluteLogDir() const {
    std::error_code ec;
    auto dir = std::filesystem::weakly_canonical(std::filesystem::path(Workdir) / "logs", ec);
    return (ec ? std::filesystem::path(Workdir) / "logs" : dir).lexically_normal().string() + "/";
}

std::string Agent::pidPath() const { return (std::filesystem::path(Workdir) / "run" / "openresty.pid").string(); }

int Agent::serverMaster() const {
    auto text = readWholeFile(pidPath());
    if (!text) return 0;
    int pid = 0;
    auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
    if (ec != std::errc() || pid <= 1) return 0;
    // A zombie is no server, and a pid the kernel gave to another program
    // since does not name one.
    auto status = processStatus(pid);
    if (!status || status->state == 'Z') return 0;
    // The master's title keeps the arguments it was started with: ours names
    // this work directory's configuration. Started from a small environment
    // it has no room for all of them and the path is cut short; it then
    // still holds our logs open. Another server on the host (a stale pid
    // file after a reboot may name it) is not ours to reload, and a program
    // that merely names our configuration is no server to signal.
    const std::string title = processTitle(pid);
    if (!title.starts_with("nginx: master process ")) return 0;
    if (title.find(confPath()) == std::string::npos && !holdsFileUnder(pid, absoluteLogDir())) return 0;
    return pid;
}

void Agent::keepEdgeRunning() {
    // A live master that does not answer is busy (a worker loading a large
    // document, say); a second server would only fail on every port.
    if (int pid = serverMaster()) {
        if (edgeAlive()) {
            slowReported = false;
        } else if (!slowReported) {
            slowReported = true;
            logLine(cat("[agent] OpenResty 主进程 ", pid, " 仍在运行但健康检查无应答，不重复启动"));
        }
        return;
    }
    slowReported = false;
    if (!retireOrphans() && edgeAlive()) return;
    logLine("[agent] 检测到 OpenResty 未运行，尝试拉起");
    if (auto st = reloadEdge(true); !st) logLine("[agent] 拉起 OpenResty 失败: " + oneLine(st.error().message));
}

}  // namespace pavix::agent
