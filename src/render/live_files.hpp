#pragma once

#include <sys/stat.h>
#include <xxhash.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pavix::render {

// What a render last found in the live files, so that the next render can
// tell an unchanged file by one lstat instead of reading it: a large node's
// sync would otherwise read every site's files back for a version that
// changes none of them.
//
// A file is known by its identity (device, inode, size, mode, modification
// and change time to the nanosecond) together with a digest of the content
// that was read under it. Anything that writes, renames over or changes the
// mode of the file gives it another change time, so a file touched since
// is read again, never taken for unchanged. A file whose change time is
// younger than the file system's clock can be trusted to tick is not
// remembered: a write within the same tick would leave its identity as it
// was.
class LiveFiles {
public:
    // Whether the regular file at `path` holds exactly `content` with the
    // permission bits `mode`. `rel` names it across renders.
    bool holds(const std::string& rel, const std::string& path, std::string_view content, unsigned mode);
    // Reads the regular file at `path` once, so that the next render that
    // asks about it needs no read: for files just put in place, whose
    // content a render wrote but no render has read under their identity.
    void learn(const std::string& rel, const std::string& path);
    // Forgets every file that no render asked about since the last call, so
    // that a node whose sites come and go keeps no record of the gone ones.
    void forgetUnasked();

    // How many files the last renders had to read; for tests and benchmarks.
    size_t reads() const { return reads_; }
    // How many files it remembers.
    size_t size() const { return known_.size(); }

private:
    struct Identity {
        uint64_t dev = 0, ino = 0, size = 0;
        unsigned mode = 0;
        int64_t mtimeSec = 0, mtimeNsec = 0, ctimeSec = 0, ctimeNsec = 0;
        bool operator==(const Identity&) const = default;
    };
    struct Known {
        Identity id;
        XXH128_hash_t digest;
        bool asked = true;
    };
    static Identity identityOf(const struct stat& st);
    // Remembers what the file holds under `id`, if its stamp can be trusted.
    void remember(const std::string& rel, const struct stat& st, std::string_view content);
    std::unordered_map<std::string, Known> known_;
    size_t reads_ = 0;
};

}  // namespace pavix::render
