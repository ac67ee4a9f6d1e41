/*
 * Answers whether live files already hold given content, reading a file only when no digest is
 * remembered under its current identity. Both holds and learn record through remember, and
 * forgetUnasked drops entries that went unused.
 */
#include "render/live_files.hpp"

#include <sys/stat.h>

#include <ctime>

#include "common/file.hpp"

namespace pavix::render {

namespace {

// Linux stamps files from a clock that advances in ticks of up to 10 ms;
// this leaves a wide margin.
constexpr int64_t kSettleNsec = 100'000'000;

bool settled(const struct stat& st) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // A change time ahead of the clock gives a negative age and counts as unsettled.
    const int64_t age = (static_cast<int64_t>(now.tv_sec) - st.st_ctim.tv_sec) * 1'000'000'000 +
                        (now.tv_nsec - st.st_ctim.tv_nsec);
    return age > kSettleNsec;
}

bool sameDigest(const XXH128_hash_t& a, const XXH128_hash_t& b) { return XXH128_isEqual(a, b) != 0; }

}  // namespace

LiveFiles::Identity LiveFiles::identityOf(const struct stat& st) {
    return Identity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino),
                    static_cast<uint64_t>(st.st_size), static_cast<unsigned>(st.st_mode),
                    st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
}

void LiveFiles::remember(const std::string& rel, const struct stat& st, std::string_view content) {
    if (settled(st)) {
        known_[rel] = Known{identityOf(st), XXH3_128bits(content.data(), content.size())};
    } else {
        // An older record must go too, since it describes an earlier state of the file.
        known_.erase(rel);
    }
}

bool LiveFiles::holds(const std::string& rel, const std::string& path, std::string_view content, unsigned mode) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    // These comparisons need no read, so a differing size or mode is settled before any content is
    // touched.
    if (static_cast<uint64_t>(st.st_size) != content.size() || (st.st_mode & 07777) != mode) return false;
    if (auto it = known_.find(rel); it != known_.end() && it->second.id == identityOf(st)) {
        // Marked even if the digests then differ: the record still describes the live file, and
        // the render did ask about it.
        it->second.asked = true;
        return sameDigest(it->second.digest, XXH3_128bits(content.data(), content.size()));
    }

    ++reads_;
    auto text = readWholeFile(path);
    if (!text || *text != content) {
        known_.erase(rel);
        return false;
    }
    remember(rel, st, content);
    return true;
}

void LiveFiles::learn(const std::string& rel, const std::string& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !settled(st)) return;
    ++reads_;
    // The stamp taken before the read: a write during it moves the stamp, so
    // the next render reads the file again.
    if (auto text = readWholeFile(path)) remember(rel, st, *text);
}

// A new record starts as asked, so a file just learned survives the first call and is dropped at
// the second unless holds matches its identity in between.
void LiveFiles::forgetUnasked() {
    std::erase_if(known_, [](const auto& entry) { return !entry.second.asked; });
    for (auto& [rel, known] : known_) known.asked = false;
}

}  // namespace pavix::render
