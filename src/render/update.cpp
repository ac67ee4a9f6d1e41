#include "render/update.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <ranges>

#include "common/file.hpp"
#include "common/log.hpp"
#include "common/workdir_layout.hpp"
#include "edgeconf/codec.hpp"
#include "render/internal.hpp"
#include "render/render.hpp"

namespace pavix::render {

namespace {

Status makeParent(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return {};
    return makeDirectories(path.substr(0, slash));
}

bool existsNoFollow(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

Update::Update(std::string workdir)
    : workdir_(std::move(workdir)),
      staging_(joinPath(workdir_, layout::kStagingDir)),
      previous_(joinPath(workdir_, layout::kPreviousDir)) {}

Result<Update> Update::stage(const edgeconf::Config& cfg, std::string_view workdir, int64_t openFileLimit) {
    LiveFiles live;
    return stage(cfg, workdir, live, nullptr, openFileLimit);
}

Result<Update> Update::stage(const edgeconf::Config& cfg, std::string_view workdir, WorkdirMemory& memory,
                             int64_t openFileLimit) {
    return stage(cfg, workdir, memory.liveFiles, &memory.scriptsCopy, openFileLimit);
}

Result<Update> Update::stage(const edgeconf::Config& cfg, std::string_view workdir, LiveFiles& live,
                             edgeconf::CopyEncoder* copyEncoder, int64_t openFileLimit) {
    if (auto st = validateConfig(cfg); !st) return fail(st.error());

    Update u{std::string(workdir)};
    u.copyEncoder_ = copyEncoder;
    for (std::string_view dir : {layout::kConfDir, layout::kSitesDir, layout::kScriptsDir, layout::kGeoDir,
                                 layout::kPatternDbDir, layout::kCertsDir})
        if (auto st = makeDirectories(joinPath(u.workdir_, dir)); !st) return fail(st.error());
    // Whatever an earlier run left there (a crash, a full disk) is no part
    // of this change; a set kept aside goes back first.
    u.recoverPrevious();
    u.cleanUp();
    if (auto st = makeDirectories(u.staging_); !st) return fail(st.error());
    auto set = renderSet(cfg, workdir, u.staging_, live, openFileLimit);
    if (!set) return fail(set.error());
    u.files_ = std::move(set->files);
    u.stale_ = std::move(set->stale);
    if (auto st = u.stageScriptsCopy(cfg); !st) return fail(st.error());
    return u;
}

bool Update::serverFilesUnchanged() const {
    const std::string scriptsOnly = std::string(layout::kPatternDbDir) + "/";
    auto readByScripts = [&](const std::string& rel) { return rel.starts_with(scriptsOnly); };
    return std::ranges::all_of(files_, readByScripts) && std::ranges::all_of(stale_, readByScripts);
}

Status Update::stageScriptsCopy(const edgeconf::Config& cfg) {
    // With every server file unchanged nothing else was staged under conf/.
    const std::string path = joinPath(staging_, layout::kScriptsCopy);
    if (auto st = makeDirectories(path.substr(0, path.rfind('/'))); !st) return st;
    if (copyEncoder_) {
        auto copy = copyEncoder_->encode(cfg);
        return writeFile(path, copy.pieces());
    }
    auto copy = edgeconf::marshalCleanConfig(cfg);
    if (!copy) return fail(copy.error());
    return writeFile(path, *copy);
}

Update::Update(Update&& other) noexcept
    : workdir_(std::move(other.workdir_)),
      staging_(std::move(other.staging_)),
      previous_(std::move(other.previous_)),
      files_(std::move(other.files_)),
      stale_(std::move(other.stale_)),
      done_(std::move(other.done_)),
      copyEncoder_(other.copyEncoder_),
      finished_(other.finished_) {
    other.finished_ = true;
}

Update::~Update() {
    if (!finished_) (void)rollback();
}

void Update::cleanUp() {
    std::error_code ec;
    std::filesystem::remove_all(staging_, ec);
    std::filesystem::remove_all(previous_, ec);
}

// The live file gets a second name in the previous set before the new one is
// renamed over it: the live name never goes missing, and a rollback is one
// rename back.
Status Update::place(const std::string& rel) {
    const std::string live = joinPath(workdir_, rel);
    const std::string staged = joinPath(staging_, rel);
    const std::string aside = joinPath(previous_, rel);
    bool hadPrevious = existsNoFollow(live);
    if (hadPrevious) {
        if (auto st = makeParent(aside); !st) return st;
        if (::link(live.c_str(), aside.c_str()) != 0) return fail(osError("link", live, errno));
    }
    // A script in a folder that the live set does not have yet.
    if (auto st = makeParent(live); !st) return st;
    if (::rename(staged.c_str(), live.c_str()) != 0) {
        int err = errno;
        if (hadPrevious) ::unlink(aside.c_str());
        return fail(osError("rename", staged, err));
    }
    done_.push_back({rel, hadPrevious});
    return {};
}

// The names of the files the install adds, so that the set kept aside can be
// put back whole even by an agent that starts after being killed mid-way.
constexpr std::string_view kAddedList = ".added";

void Update::recoverPrevious() {
    // The list is written before the first file is placed and removed before
    // a commit discards the set: without it, nothing live was replaced, or
    // the new set was accepted and what is left is only on its way out.
    std::string added;
    if (auto text = readWholeFile(joinPath(previous_, kAddedList))) {
        added = std::move(*text);
    } else {
        return;
    }
    std::error_code ec;
    std::vector<std::string> kept;
    for (auto it = std::filesystem::recursive_directory_iterator(previous_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        if (it->is_directory(ec)) continue;
        std::string rel = std::filesystem::relative(it->path(), previous_, ec).string();
        if (rel != kAddedList) kept.push_back(std::move(rel));
    }
    for (const std::string& rel : kept)
        (void)::rename(joinPath(previous_, rel).c_str(), joinPath(workdir_, rel).c_str());
    for (size_t pos = 0; pos < added.size();) {
        size_t end = added.find('\n', pos);
        if (end == std::string::npos) end = added.size();
        if (end > pos) ::unlink(joinPath(workdir_, added.substr(pos, end - pos)).c_str());
        pos = end + 1;
    }
    logLine("[agent] 上次同步未完成（进程中断），已恢复上一版配置文件");
}

Status Update::install() {
    if (auto st = makeDirectories(previous_); !st) return st;
    std::string added;
    for (const std::string& rel : files_)
        if (!existsNoFollow(joinPath(workdir_, rel))) added += rel + '\n';
    if (!existsNoFollow(joinPath(workdir_, layout::kScriptsCopy))) added += std::string(layout::kScriptsCopy) + '\n';
    if (auto st = writeFile(joinPath(previous_, kAddedList), added, {.atomic = true}); !st) return st;
    for (const std::string& rel : files_)
        if (auto st = place(rel); !st) return st;
    for (const std::string& rel : stale_) {
        const std::string live = joinPath(workdir_, rel);
        const std::string aside = joinPath(previous_, rel);
        if (auto st = makeParent(aside); !st) return st;
        if (::rename(live.c_str(), aside.c_str()) != 0) {
            // Gone already: nothing to remove, nothing to put back.
            if (errno == ENOENT) continue;
            return fail(osError("rename", live, errno));
        }
        done_.push_back({rel, true});
    }
    return {};
}

void Update::recover(std::string_view workdir) {
    Update u{std::string(workdir)};
    u.recoverPrevious();
    u.cleanUp();
    u.finished_ = true;
}

Status Update::installScriptsCopy() { return place(std::string(layout::kScriptsCopy)); }

Status Update::rollback() {
    Status result;
    for (const Step& step : std::views::reverse(done_)) {
        const std::string live = joinPath(workdir_, step.rel);
        if (step.hadPrevious) {
            const std::string aside = joinPath(previous_, step.rel);
            if (::rename(aside.c_str(), live.c_str()) != 0 && result) result = fail(osError("rename", aside, errno));
        } else if (::unlink(live.c_str()) != 0 && errno != ENOENT && result) {
            result = fail(osError("remove", live, errno));
        }
    }
    done_.clear();
    // A previous set that could not be put back whole stays for the operator.
    if (result) {
        cleanUp();
    } else {
        std::error_code ec;
        std::filesystem::remove_all(staging_, ec);
    }
    finished_ = true;
    return result;
}

void Update::commit() {
    // First, so that an end mid-way through the removal below leaves nothing
    // a later start would put back over the accepted set.
    ::unlink(joinPath(previous_, kAddedList).c_str());
    done_.clear();
    cleanUp();
    finished_ = true;
}

void Update::learnInstalled(LiveFiles& live) const {
    for (const std::string& rel : files_) live.learn(rel, joinPath(workdir_, rel));
}

}  // namespace pavix::render
