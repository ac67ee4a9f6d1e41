/*
 * Answers a node's HTTP requests. Each one passes checks on path, method, bearer token and, for
 * uploads, content type before one of three handlers runs under a single lock. The handlers return
 * the document, answer a heartbeat with the document's version and any pending challenge, or check
 * the shape of a statistics upload; accepted uploads end as one JSON line in the report log.
 * open() must succeed before handle() is used, since the log stream starts closed. Refusals go
 * through one function that sends a sentence as plain text and logs the same words.
 */
#include "control_plane.hpp"

#include <httplib.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "common/log.hpp"

namespace pavix::devmaster {

namespace {

constexpr const char* kConfigPath = "/api/node/config";
constexpr const char* kHeartbeatPath = "/api/node/heartbeat";
constexpr const char* kStatsPath = "/api/node/stats";

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Only fills in the response and logs, so the caller must return right after it.
void refuse(const httplib::Request& req, httplib::Response& res, int status,
            const std::string& sentence) {
    res.status = status;
    res.set_content(sentence + "\n", "text/plain; charset=utf-8");
    logLine("devmaster: " + std::to_string(status) + " for " + req.method + " " + req.path +
            " from " + req.remote_addr + ": " + sentence);
}

std::string utcNow() {
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    // gmtime_r fills this local struct; the static one behind gmtime could be overwritten by
    // another thread.
    gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return stamp;
}

// Writes the parsed value again without line breaks or padding, so a body sent over several lines
// still fits on one line of the report log.
std::string compact(const rapidjson::Value& value) {
    rapidjson::StringBuffer out;
    Writer writer(out);
    value.Accept(writer);
    return std::string(out.GetString(), out.GetSize());
}

// Parses a request body that must be one JSON object; on failure returns the
// sentence that tells the sender what was wrong.
std::string parseObject(const std::string& body, const char* what, rapidjson::Document& doc) {
    // With the default flags an empty body and text after the first value are parse errors too, so
    // {} {} is refused here.
    doc.Parse(body.c_str(), body.size());
    if (doc.HasParseError()) {
        return std::string("The ") + what + " body is not valid JSON: " +
               rapidjson::GetParseError_En(doc.GetParseError()) + " (at byte " +
               std::to_string(doc.GetErrorOffset()) + ").";
    }
    if (!doc.IsObject()) return std::string("The ") + what + " body must be a JSON object.";
    // An empty string means success, and doc then holds the object.
    return {};
}

}  // namespace

bool tokenMatches(const std::string& expected, const std::string& given) {
    // Unequal lengths set diff before the loop, and nothing later can clear it: for expected abc
    // and given abcd the three compared characters agree, yet diff stays 1 and the tokens do not
    // match.
    unsigned char diff = expected.size() == given.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i) {
        // Past the end of given, 0 stands in, so a short guess neither reads out of bounds nor
        // ends the loop early.
        unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
        diff |= static_cast<unsigned char>(expected[i]) ^ g;
    }
    return diff == 0;
}

// document_ takes its path from settings_, not from the parameter that has been moved from. This
// works because the class declares settings_ before document_.
ControlPlane::ControlPlane(Settings settings)
    : settings_(std::move(settings)), document_(settings_.documentPath) {}

Status ControlPlane::open() {
    // Append mode keeps the reports of earlier runs.
    reportLog_.open(settings_.reportLogPath, std::ios::app | std::ios::binary);
    if (!reportLog_) {
        return fail("cannot open the report log " + settings_.reportLogPath + ": " +
                    std::strerror(errno));
    }
    // Nothing has been served yet, so current() has no older document to fall back on, and a
    // missing or malformed file ends start-up here. On success this call also fixes the first
    // version.
    if (auto doc = document_.current(); !doc) return fail(doc.error());
    return {};
}

void ControlPlane::handle(const httplib::Request& req, httplib::Response& res) {
    const std::string& path = req.path;
    bool isConfig = path == kConfigPath;
    bool isPost = path == kHeartbeatPath || path == kStatsPath;
    // Path and method are judged before the token, so a wrong address gets its 404 or 405 even
    // without credentials.
    if (!isConfig && !isPost) {
        refuse(req, res, 404,
               "No such endpoint: " + path + ". The node API is GET " + kConfigPath + ", POST " +
                   kHeartbeatPath + " and POST " + kStatsPath + ".");
        return;
    }
    const char* wanted = isConfig ? "GET" : "POST";
    // HEAD is let through for the configuration because httplib hands HEAD requests to the Get
    // handlers.
    if (req.method != wanted && !(isConfig && req.method == "HEAD")) {
        res.set_header("Allow", wanted);
        refuse(req, res, 405, path + " takes " + wanted + ", not " + req.method + ".");
        return;
    }

    std::string auth = req.get_header_value("Authorization");
    // A missing header reads as an empty string and fails the length test. The 7 characters
    // include the space after the scheme, letter case is ignored, and everything after them is
    // taken as the token.
    if (auth.size() < 7 || strncasecmp(auth.c_str(), "Bearer ", 7) != 0) {
        res.set_header("WWW-Authenticate", "Bearer");
        refuse(req, res, 401, "Missing bearer token: send the header Authorization: Bearer <node token>.");
        return;
    }
    if (!tokenMatches(settings_.token, auth.substr(7))) {
        res.set_header("WWW-Authenticate", "Bearer error=\"invalid_token\"");
        refuse(req, res, 401, "The bearer token is not this node's token.");
        return;
    }
    if (isPost) {
        std::string type = req.get_header_value("Content-Type");
        // Comparing only the first 16 characters lets parameters follow, as in application/json;
        // charset=utf-8.
        if (strncasecmp(type.c_str(), "application/json", 16) != 0) {
            refuse(req, res, 400,
                   "The body must be sent with Content-Type: application/json (got \"" + type +
                       "\").");
            return;
        }
    }

    // Taken after the checks, so requests refused above never wait for it. The handlers depend on
    // it: document_, reportLog_ and lastChallengeProblem_ have no locking of their own.
    std::lock_guard lock(mutex_);
    if (isConfig) {
        serveConfig(req, res);
    } else if (path == kHeartbeatPath) {
        serveHeartbeat(req, res);
    } else {
        serveStats(req, res);
    }
}

void ControlPlane::serveConfig(const httplib::Request& req, httplib::Response& res) {
    auto doc = document_.current();
    // Once open() has succeeded, current() can fall back on the last good document; the 503 covers
    // a plane that never got one.
    if (!doc) {
        refuse(req, res, 503, "No document to serve: " + doc.error().message + ".");
        return;
    }
    res.set_content(doc->json, "application/json");
    logLine("devmaster: served document version " + std::to_string(doc->version) + " to " +
            req.remote_addr);
}

void ControlPlane::serveHeartbeat(const httplib::Request& req, httplib::Response& res) {
    rapidjson::Document body;
    if (auto problem = parseObject(req.body, "heartbeat", body); !problem.empty()) {
        refuse(req, res, 400, problem);
        return;
    }

    auto doc = document_.current();
    // Real versions start at the Unix time, so 0 cannot be confused with one.
    int64_t version = doc ? doc->version : 0;
    if (!doc) logLine("devmaster: " + doc.error().message + "; heartbeats get config_version 0");

    rapidjson::StringBuffer out;
    Writer w(out);
    w.StartObject();
    w.Key("config_version");
    w.Int64(version);
    std::optional<Challenge> chal;
    // The file is read again on each heartbeat. A missing file is a success without a challenge,
    // and the answer then has no such key. A problem is logged only when its message differs from
    // the last one; any success clears that memory, so the same problem is logged again if it
    // returns.
    if (auto read = readChallenge(settings_.challengePath); read) {
        chal = *read;
        lastChallengeProblem_.clear();
    } else if (read.error().message != lastChallengeProblem_) {
        lastChallengeProblem_ = read.error().message;
        logLine("devmaster: " + lastChallengeProblem_ + "; heartbeats carry no challenge");
    }
    if (chal) {
        w.Key("challenge");
        w.StartObject();
        w.Key("domain");
        w.String(chal->domain.c_str(), chal->domain.size());
        w.Key("token");
        w.String(chal->token.c_str(), chal->token.size());
        w.Key("key_auth");
        w.String(chal->keyAuth.c_str(), chal->keyAuth.size());
        w.EndObject();
    }
    w.EndObject();
    std::string answer(out.GetString(), out.GetSize());

    appendReport("heartbeat", req, compact(body), answer);
    res.set_content(answer, "application/json");
}

void ControlPlane::serveStats(const httplib::Request& req, httplib::Response& res) {
    rapidjson::Document body;
    if (auto problem = parseObject(req.body, "statistics", body); !problem.empty()) {
        refuse(req, res, 400, problem);
        return;
    }
    auto records = body.FindMember("records");
    // The MemberEnd test must come first, because records->value may not be read when the key is
    // absent.
    if (records == body.MemberEnd() || !records->value.IsArray()) {
        refuse(req, res, 400, "The statistics body must hold a \"records\" array.");
        return;
    }
    // All entries are checked before anything is logged, so one bad entry keeps the whole upload
    // out of the report log. An empty array passes.
    for (const auto& record : records->value.GetArray()) {
        if (!record.IsObject()) {
            refuse(req, res, 400, "Every entry of \"records\" must be a JSON object.");
            return;
        }
    }
    appendReport("stats", req, compact(body), "");
    res.set_content("{}", "application/json");
}

void ControlPlane::appendReport(const char* kind, const httplib::Request& req,
                                const std::string& body, const std::string& answer) {
    rapidjson::StringBuffer out;
    Writer w(out);
    std::string time = utcNow();
    w.StartObject();
    w.Key("time");
    w.String(time.c_str(), time.size());
    w.Key("kind");
    w.String(kind);
    w.Key("peer");
    w.String(req.remote_addr.c_str(), req.remote_addr.size());
    w.Key("body");
    // RawValue copies the text in unchecked, so body and answer must already be valid JSON on a
    // single line; the callers build both with a Writer.
    w.RawValue(body.c_str(), body.size(), rapidjson::kObjectType);
    if (!answer.empty()) {
        w.Key("answer");
        w.RawValue(answer.c_str(), answer.size(), rapidjson::kObjectType);
    }
    w.EndObject();
    // One line per report, flushed at once, so `tail -f` shows it as it arrives.
    reportLog_.write(out.GetString(), static_cast<std::streamsize>(out.GetSize())).put('\n');
    reportLog_.flush();
    if (!reportLog_) {
        logLine("devmaster: cannot append to " + settings_.reportLogPath + ": " +
                std::strerror(errno));
        // The report is lost but the node still gets its normal reply. Without clearing the error
        // state, later writes to the stream would all be skipped.
        reportLog_.clear();
    }
}

}  // namespace pavix::devmaster
