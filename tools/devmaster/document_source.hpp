#pragma once

// The document and the pending challenge as the development control plane
// serves them, both read from files that a person edits while the node runs.

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.hpp"

namespace pavix::devmaster {

struct ServedDocument {
    int64_t version = 0;
    std::string json;  // compact, with "version" set to `version`
};

// Rereads the document file on every call and gives it a new version when
// its content changed. Versions start at the Unix time of the first read and
// only grow, so a restarted control plane never hands a node an old number
// for a new document.
class DocumentSource {
public:
    explicit DocumentSource(std::string path) : path_(std::move(path)) {}

    // The document to serve now. While the file is unreadable or not a JSON
    // object the last good document stays in force (a warning is logged once
    // per bad content); with no good document yet, that failure is returned.
    Result<ServedDocument> current();

    const std::string& path() const { return path_; }

private:
    std::string path_;
    std::string lastContent_;
    std::string lastProblem_;
    std::optional<ServedDocument> served_;
};

struct Challenge {
    std::string domain;
    std::string token;
    std::string keyAuth;
};

// The pending ACME challenge: none when the file is missing, an error when
// it is unreadable or not a proper challenge.
Result<std::optional<Challenge>> readChallenge(const std::string& path);

// Writes the challenge file whole (temporary file, then rename), so a
// heartbeat never sees half of it.
Status writeChallenge(const std::string& path, const Challenge& challenge);
Status clearChallenge(const std::string& path);

Result<std::string> readFile(const std::string& path);

}  // namespace pavix::devmaster
