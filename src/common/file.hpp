#pragma once

#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace pavix {

// The whole content of a file. Failures are values ("open PATH: reason",
// "read PATH: reason"), never exceptions: a stream's read error would throw.
Result<std::string> readWholeFile(const std::string& path);

// "OPERATION PATH: reason", the form of every failure here.
std::string osError(std::string_view op, std::string_view path, int err);

struct WriteOptions {
    // Set on an existing file too, so a key never stays readable by others
    // because an older file of that name was.
    unsigned mode = 0644;
    // Readers see the old content or the new, never a part: the content goes
    // to PATH.tmp, is flushed to disk and renamed over the target. A failure
    // leaves the target as it was and no PATH.tmp.
    bool atomic = false;
    // false: the file is an ordinary one of the process's own, so a new one
    // takes the mode less the umask and an existing one keeps its own, as
    // the operator's umask for the service asks.
    bool forceMode = true;
};

// Writes the whole content to path, creating or truncating it. Failures
// read "OPERATION PATH: reason".
Status writeFile(const std::string& path, std::string_view content, WriteOptions options = {});
// The same for content in pieces, written one after the other.
Status writeFile(const std::string& path, std::span<const std::string_view> pieces, WriteOptions options = {});

// Creates path and every missing parent; a path that exists already must
// be a directory.
Status makeDirectories(const std::string& path);

}  // namespace pavix
