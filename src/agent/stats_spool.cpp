/*
 * Queues minute records in memory, oldest batch first, and stores them on disk in the same JSON
 * form an upload has, so load() decodes what uploadBody() wrote. For an upload, frontCount() picks
 * how many records fit, uploadBody() encodes them and dropFront() removes them after delivery.
 * Neither add() nor dropFront() touches the disk; the caller must follow them with save(). The
 * byte count is adjusted with each record added or removed, since the size bound relies on it.
 */
#include "agent/stats_spool.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "agent/text.hpp"
#include "common/file.hpp"
#include "common/log.hpp"

namespace pavix::agent {

namespace {

constexpr std::string_view kBodyHead = "{\"records\":[";
constexpr std::string_view kBodyTail = "]}";

size_t encodedSize(const edgeconf::StatRecord& r) {
    std::string one;
    edgeconf::appendStatRecord(one, r);
    return one.size();
}

std::string minuteText(int64_t ts) {
    std::time_t t = static_cast<std::time_t>(ts);
    std::tm local{};
    localtime_r(&t, &local);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M", &local);
    return std::string(buf, n);
}

// The rename itself must reach the disk before the records count as kept.
void syncDirOf(const std::string& path) {
    auto slash = path.rfind('/');
    // "spool" gives ".", "/spool" gives "/", and "/a/spool" gives "/a".
    std::string dir = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
}

}  // namespace

StatsSpool::StatsSpool(std::string path, size_t maxBytes) : path_(std::move(path)), maxBytes_(maxBytes) {}

Status StatsSpool::load() {
    records_.clear();
    bytes_ = 0;
    // Only a file that does not exist counts as empty; other access errors go on to the read.
    if (::access(path_.c_str(), F_OK) != 0 && errno == ENOENT) return {};
    auto text = readWholeFile(path_);
    Result<edgeconf::StatsBatch> batch =
        text ? edgeconf::decodeStatsBatch(*text) : Result<edgeconf::StatsBatch>(std::unexpected(text.error()));
    if (!batch) {
        std::string aside = path_ + ".bad";
        if (::rename(path_.c_str(), aside.c_str()) != 0)
            return fail(cat("统计暂存文件 ", path_, " 无法读取（", batch.error().message, "），也无法改名: ",
                            std::strerror(errno)));
        return fail(cat("统计暂存文件 ", path_, " 无法读取，已改名为 ", aside, ": ", batch.error().message));
    }
    // Going through add() rebuilds bytes_ and applies the size bound to the loaded records too.
    add(std::move(batch->Records));
    return {};
}

void StatsSpool::add(std::vector<edgeconf::StatRecord> records) {
    // Only the new batch is sorted, not the records already queued; the stable sort keeps the
    // given order within a minute.
    std::stable_sort(records.begin(), records.end(),
                     [](const auto& a, const auto& b) { return a.TS < b.TS; });
    for (auto& r : records) {
        // Each record but the first brings a comma: sizes 100, 120 and 90 make 312.
        bytes_ += encodedSize(r) + (records_.empty() ? 0 : 1);
        records_.push_back(r);
    }
    if (bytes_ <= maxBytes_) return;

    size_t dropped = 0;
    int64_t first = records_.front().TS, last = first;
    while (bytes_ > maxBytes_ && !records_.empty()) {
        last = records_.front().TS;
        // The comma after the front record goes with it, so dropping the 100 from 312 leaves 211,
        // which is 120 + 1 + 90.
        bytes_ -= encodedSize(records_.front()) + (records_.size() > 1 ? 1 : 0);
        records_.pop_front();
        ++dropped;
    }
    logLine(cat("[agent] 统计暂存超过 ", maxBytes_ >> 20, " MB，丢弃最早的 ", dropped, " 条分钟统计（",
                minuteText(first), " 至 ", minuteText(last), "）"));
}

Status StatsSpool::save() const {
    // A file left behind would be loaded at the next start and its delivered records sent again.
    if (records_.empty()) {
        if (::unlink(path_.c_str()) != 0 && errno != ENOENT) return fail(osError("unlink", path_, errno));
        syncDirOf(path_);
        return {};
    }
    if (auto st = writeFile(path_, uploadBody(records_.size()), {.atomic = true, .forceMode = false}); !st) return st;
    syncDirOf(path_);
    return {};
}

size_t StatsSpool::frontCount(size_t maxBody) const {
    size_t n = 0;
    size_t size = kBodyHead.size() + kBodyTail.size();
    for (const auto& r : records_) {
        size_t more = encodedSize(r) + (n ? 1 : 0);
        // The first record is taken even when it is too large, or it would block the queue for
        // good. With maxBody 250 and sizes 100, 120 and 90, the body grows from 14 to 114 and 235;
        // the third would make it 326, so n is 2.
        if (n > 0 && size + more > maxBody) break;
        size += more;
        ++n;
    }
    return n;
}

std::string StatsSpool::uploadBody(size_t n) const {
    n = std::min(n, records_.size());
    std::string out(kBodyHead);
    // Exact for the whole spool; for a part, 160 bytes a record is only an estimate, and the
    // string grows if it falls short.
    out.reserve(kBodyHead.size() + (n == records_.size() ? bytes_ : n * 160) + kBodyTail.size());
    for (size_t i = 0; i < n; ++i) {
        if (i) out += ',';
        edgeconf::appendStatRecord(out, records_[i]);
    }
    out += kBodyTail;
    return out;
}

void StatsSpool::dropFront(size_t n) {
    n = std::min(n, records_.size());
    for (size_t i = 0; i < n; ++i) {
        bytes_ -= encodedSize(records_.front()) + (records_.size() > 1 ? 1 : 0);
        records_.pop_front();
    }
}

}  // namespace pavix::agent
