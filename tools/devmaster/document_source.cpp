/*
 * Turns an edited document file into numbered versions, and reads, writes and removes the
 * challenge file. DocumentSource::current() rereads the document and compares it with the last
 * accepted text, then either returns the stored result or parses, stamps and stores a new one; bad
 * content falls back to the stored one. The challenge functions keep no state between calls.
 * DocumentSource has no lock, so calls to current() on one object must not overlap.
 */
#include "document_source.hpp"

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <strings.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "common/file.hpp"
#include "common/log.hpp"

namespace pavix::devmaster {

namespace {

std::string describeParseError(const rapidjson::Document& doc) {
    return std::string(rapidjson::GetParseError_En(doc.GetParseError())) + " (at byte " +
           std::to_string(doc.GetErrorOffset()) + ")";
}

// The node matches keys without regard to letter case, so a "Version" left in
// the file would compete with ours; drop every spelling before setting it.
void setVersion(rapidjson::Document& doc, int64_t version) {
    for (auto it = doc.MemberBegin(); it != doc.MemberEnd();) {
        if (strcasecmp(it->name.GetString(), "version") == 0) {
            // EraseMember returns the position of the member after the erased one, so stepping
            // further here would skip it. Only top-level keys are looked at.
            it = doc.EraseMember(it);
        } else {
            ++it;
        }
    }
    doc.AddMember("version", rapidjson::Value(version), doc.GetAllocator());
}

std::string compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> writer(out);
    value.Accept(writer);
    return std::string(out.GetString(), out.GetSize());
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read " + path + ": " + std::strerror(errno));
    std::ostringstream content;
    // An empty file sets the failbit of content, not of in, so it reads as an empty string and not
    // as an error.
    content << in.rdbuf();
    if (in.bad()) return fail("cannot read " + path + ": " + std::strerror(errno));
    return content.str();
}

Result<ServedDocument> DocumentSource::current() {
    auto content = readFile(path_);
    // The raw text is compared, so even a change in whitespace makes a new version, while
    // unchanged text costs a read but no parse.
    if (content && served_ && *content == lastContent_) return *served_;

    std::string problem;
    rapidjson::Document doc;
    if (!content) {
        problem = content.error().message;
    } else {
        doc.Parse(content->c_str(), content->size());
        if (doc.HasParseError()) {
            problem = path_ + " is not valid JSON: " + describeParseError(doc);
        } else if (!doc.IsObject()) {
            problem = path_ + " must hold one JSON object (the edge configuration document)";
        }
    }
    // A bad edit leaves lastContent_ untouched, so putting the old text back also keeps the old
    // version.
    if (!problem.empty()) {
        if (!served_) return fail(problem);
        // Said once per problem, not on every request of a polling node.
        if (problem != lastProblem_) {
            logLine("devmaster: " + problem + "; still serving version " +
                    std::to_string(served_->version));
            lastProblem_ = problem;
        }
        return *served_;
    }

    int64_t now = static_cast<int64_t>(std::time(nullptr));
    // Going at least one above the last version keeps numbers growing when two edits fall in one
    // second or the clock is set back: with version 1000 served and the clock at 1000, the next is
    // 1001.
    int64_t version = served_ ? std::max(served_->version + 1, now) : now;
    setVersion(doc, version);
    served_ = ServedDocument{version, compact(doc)};
    lastContent_ = std::move(*content);
    lastProblem_.clear();
    logLine("devmaster: document " + path_ + " is now version " + std::to_string(version));
    return *served_;
}

Result<std::optional<Challenge>> readChallenge(const std::string& path) {
    struct stat st {};
    // Only ENOENT means that no challenge is pending; after any other stat failure the code goes
    // on to readFile for the outcome.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
    auto content = readFile(path);
    if (!content) return fail(content.error());
    rapidjson::Document doc;
    doc.Parse(content->c_str(), content->size());
    // FindMember needs an object, so text() may run only after the parse and IsObject tests; the
    // order of the condition below sees to that.
    auto text = [&](const char* key) -> const rapidjson::Value* {
        auto it = doc.FindMember(key);
        return it != doc.MemberEnd() && it->value.IsString() ? &it->value : nullptr;
    };
    if (doc.HasParseError() || !doc.IsObject() || !text("domain") || !text("token") ||
        !text("key_auth")) {
        return fail(path + " must be a JSON object with the texts domain, token and key_auth");
    }
    return Challenge{text("domain")->GetString(), text("token")->GetString(),
                     text("key_auth")->GetString()};
}

Status writeChallenge(const std::string& path, const Challenge& challenge) {
    rapidjson::StringBuffer out;
    rapidjson::Writer<rapidjson::StringBuffer> w(out);
    w.StartObject();
    w.Key("domain");
    w.String(challenge.domain.c_str(), challenge.domain.size());
    w.Key("token");
    w.String(challenge.token.c_str(), challenge.token.size());
    w.Key("key_auth");
    w.String(challenge.keyAuth.c_str(), challenge.keyAuth.size());
    w.EndObject();

    std::string content(out.GetString(), out.GetSize());
    content += '\n';
    return writeFile(path, content, {.atomic = true});
}

Status clearChallenge(const std::string& path) {
    // A file that is already gone counts as cleared, so the call can be repeated.
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
        return fail("cannot remove " + path + ": " + std::strerror(errno));
    }
    return {};
}

}  // namespace pavix::devmaster
