#include "render/pattern_db.hpp"

#include "render/repeat_size.hpp"

#include <hs/hs.h>
#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <thread>
#include <unordered_set>

namespace pavix::render {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The length of an option group "(?letters-letters)" at the start of s, 0
// when there is none.
size_t optionGroupLength(std::string_view s) {
    if (!s.starts_with("(?")) return 0;
    size_t i = 2;
    while (i < s.size() && (isAsciiLetter(s[i]) || s[i] == '-')) ++i;
    return i < s.size() && s[i] == ')' ? i + 1 : 0;
}

// The scripts' other engine gives up on a leading repeat as the text grows,
// so they leave it out there; this engine leaves it out too, so both answer
// alike (it changes nothing except under "(?-s)" with a "^" before it).
std::string withoutLeadingRepeat(std::string_view src) {
    size_t flags = optionGroupLength(src);
    std::string_view rest = src.substr(flags);
    size_t lead = 0;
    if (rest.starts_with('^')) ++lead;
    if (lead >= rest.size() || rest[lead] != '.') return std::string(src);
    ++lead;
    if (lead >= rest.size() || (rest[lead] != '*' && rest[lead] != '+')) return std::string(src);
    bool plus = rest[lead] == '+';
    ++lead;
    if (lead < rest.size() && rest[lead] == '?') ++lead;
    // a possessive repeat, or a quantifier that would be left standing alone
    if (lead < rest.size() && std::string_view("*+?{").find(rest[lead]) != std::string_view::npos)
        return std::string(src);
    std::string out(src.substr(0, flags));
    if (plus) out += '.';
    out += rest.substr(lead);
    return out;
}

// Beyond this a single pattern's compile takes a large part of a second and
// grows quickly: "x.{0,1000}y" 0.1 s, "x.{0,10000}y" 3 s, on a busy core.
constexpr size_t kMaxCountedRepeatSize = 1000;

void appendDecimal(std::string& out, size_t n) { out += std::to_string(n); }

void appendField(std::string& out, std::string_view bytes) {
    appendDecimal(out, bytes.size());
    out += '\n';
    out += bytes;
    out += '\n';
}

struct DatabaseDeleter {
    void operator()(hs_database_t* db) const { hs_free_database(db); }
};

}  // namespace

std::string_view engineVersion() { return hs_version(); }

EngineExpression engineExpression(std::string_view pattern) {
    std::string body = withoutLeadingRepeat(pattern);
    unsigned flags = HS_FLAG_DOTALL | HS_FLAG_SINGLEMATCH | HS_FLAG_ALLOWEMPTY;
    size_t pos = 0;
    for (size_t len; (len = optionGroupLength(std::string_view(body).substr(pos))) > 2;) {
        std::string_view letters = std::string_view(body).substr(pos + 2, len - 3);
        if (letters.find_first_not_of("ims-") != std::string_view::npos) break;
        bool on = true;
        for (char c : letters) {
            unsigned bit = c == 'i' ? HS_FLAG_CASELESS : c == 'm' ? HS_FLAG_MULTILINE : c == 's' ? HS_FLAG_DOTALL : 0;
            if (c == '-') on = false;
            else if (on) flags |= bit;
            else flags &= ~bit;
        }
        pos += len;
    }
    return {body.substr(pos), flags};
}

namespace {

// What a list's name is a digest of: the engine's version, then each
// pattern preceded by its length and a ":".
std::string nameInput(std::span<const std::string> patterns) {
    std::string in(engineVersion());
    for (const std::string& p : patterns) {
        appendDecimal(in, p.size());
        in += ':';
        in += p;
    }
    return in;
}

// Whether the file at path was compiled from patterns: it names them, in
// order, after its header.
bool fileHoldsList(const std::string& path, std::span<const std::string> patterns) {
    std::ifstream in(path, std::ios::binary);
    std::string line;
    if (!std::getline(in, line) || line != "pavix-hs 1") return false;
    if (!std::getline(in, line) || line != std::to_string(patterns.size())) return false;
    std::string bytes;
    auto field = [&]() -> bool {
        if (!std::getline(in, line) || line.empty() || line.size() > 9 ||
            line.find_first_not_of("0123456789") != std::string::npos)
            return false;
        bytes.resize(std::stoul(line));
        return in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) && in.get() == '\n';
    };
    for (const std::string& p : patterns) {
        if (!field() || bytes != p || !field()) return false;
    }
    return true;
}

}  // namespace

std::string patternDbName(std::span<const std::string> patterns) {
    const std::string in = nameInput(patterns);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // It fails only when it cannot allocate, as the strings here would.
    if (EVP_Digest(in.data(), in.size(), digest, &length, EVP_sha256(), nullptr) != 1) throw std::bad_alloc();
    static constexpr char kHex[] = "0123456789abcdef";
    std::string name;
    for (unsigned i = 0; i < 16; ++i) {
        name += kHex[digest[i] >> 4];
        name += kHex[digest[i] & 15];
    }
    return name + ".hsdb";
}

std::string legacyPatternDbName(std::span<const std::string> patterns) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : nameInput(patterns)) {
        h ^= c;
        h *= 1099511628211ull;
    }
    char name[32];
    std::snprintf(name, sizeof name, "%016llx.hsdb", static_cast<unsigned long long>(h));
    return name;
}

std::string compilePatternList(std::span<const std::string> patterns) {
    const size_t n = patterns.size();
    std::vector<EngineExpression> exprs(n);
    std::vector<std::string> refused(n);
    for (size_t i = 0; i < n; ++i) {
        // The engine takes its expressions as C strings.
        if (patterns[i].find('\0') != std::string::npos) refused[i] = "the pattern holds a NUL byte";
        else exprs[i] = engineExpression(patterns[i]);
    }
    // The set below is compiled again after each refusal, and one pattern
    // with a large bounded repeat can take seconds to compile: the forms the
    // engine refuses (back-references, look-arounds, ...) leave it before the
    // first compile, which the parser alone tells in microseconds.
    for (size_t i = 0; i < n; ++i) {
        if (!refused[i].empty()) continue;
        if (size_t size = countedRepeatSize(exprs[i].expression); size > kMaxCountedRepeatSize) {
            refused[i] = "Counted repeats unroll to " + std::to_string(size) + " characters, more than the " +
                         std::to_string(kMaxCountedRepeatSize) + " this engine compiles in good time.";
            continue;
        }
        hs_expr_info_t* info = nullptr;
        hs_compile_error_t* err = nullptr;
        if (hs_expression_info(exprs[i].expression.c_str(), exprs[i].flags, &info, &err) != HS_SUCCESS)
            refused[i] = err && err->message ? err->message : "the engine refused the pattern";
        hs_free_compile_error(err);
        std::free(info);
    }

    // The engine names the first expression it refuses; that one leaves the
    // set and the rest is compiled again, until the set compiles.
    std::unique_ptr<hs_database_t, DatabaseDeleter> db;
    for (;;) {
        std::vector<const char*> texts;
        std::vector<unsigned> flags, ids;
        for (size_t i = 0; i < n; ++i) {
            if (!refused[i].empty()) continue;
            texts.push_back(exprs[i].expression.c_str());
            flags.push_back(exprs[i].flags);
            ids.push_back(static_cast<unsigned>(i + 1));
        }
        if (texts.empty()) break;
        hs_database_t* out = nullptr;
        hs_compile_error_t* err = nullptr;
        if (hs_compile_multi(texts.data(), flags.data(), ids.data(), static_cast<unsigned>(texts.size()), HS_MODE_BLOCK,
                             nullptr, &out, &err) == HS_SUCCESS) {
            db.reset(out);
            break;
        }
        std::string reason = err && err->message ? err->message : "the engine refused the list";
        int which = err ? err->expression : -1;
        hs_free_compile_error(err);
        if (which >= 0 && static_cast<size_t>(which) < ids.size()) {
            refused[ids[which] - 1] = std::move(reason);
        } else {
            // A fault of the whole set (such as its size): nothing of it
            // is searched by this engine.
            for (unsigned id : ids) refused[id - 1] = reason;
        }
    }

    std::string serialized;
    if (db) {
        char* bytes = nullptr;
        size_t length = 0;
        if (hs_serialize_database(db.get(), &bytes, &length) == HS_SUCCESS) {
            serialized.assign(bytes, length);
            std::free(bytes);
        } else {
            for (std::string& reason : refused)
                if (reason.empty()) reason = "the engine could not serialize the compiled list";
        }
    }

    std::string out = "pavix-hs 1\n";
    appendDecimal(out, n);
    out += '\n';
    for (size_t i = 0; i < n; ++i) {
        appendField(out, patterns[i]);
        appendField(out, refused[i]);
    }
    appendDecimal(out, serialized.size());
    out += '\n';
    out += serialized;
    return out;
}

Result<std::vector<std::string>> compileMissingPatternDbs(
    const edgeconf::Config& cfg, const std::string& liveDir,
    const std::function<Status(const std::string& name, const std::string& content)>& write) {
    std::vector<std::string> names;
    std::vector<std::pair<std::string, const std::vector<std::string>*>> missing;
    std::unordered_set<std::string> seen;
    auto add = [&](const edgeconf::List<std::string>& list) {
        if (!list || list->empty()) return;
        std::string name = patternDbName(*list);
        if (!seen.insert(name).second) return;
        const std::string path = liveDir + "/" + name;
        struct stat st{};
        if (::stat(path.c_str(), &st) != 0) {
            // A file of the earlier naming is taken over by a second link, not
            // compiled again: scripts still running read the old name until the
            // new ones are in force, and the old name goes as stale after that.
            const std::string legacy = liveDir + "/" + legacyPatternDbName(*list);
            if (!fileHoldsList(legacy, *list) || ::link(legacy.c_str(), path.c_str()) != 0)
                missing.emplace_back(name, &*list);
        }
        names.push_back(std::move(name));
    };
    if (cfg.Sites)
        for (const auto& site : *cfg.Sites)
            if (site.WAF) {
                add(site.WAF->URIBlacklist);
                add(site.WAF->UABlacklist);
            }

    // A node's first document can bring thousands of lists, each taking
    // milliseconds; the compiler keeps no state between calls.
    const size_t threads = std::max(1u, std::thread::hardware_concurrency());
    const size_t batch = 16 * threads;
    std::vector<std::string> files;
    for (size_t from = 0; from < missing.size(); from += batch) {
        const size_t count = std::min(batch, missing.size() - from);
        files.assign(count, {});
        std::atomic<size_t> next{0};
        auto work = [&] {
            for (size_t i; (i = next++) < count;) files[i] = compilePatternList(*missing[from + i].second);
        };
        {
            std::vector<std::jthread> pool;
            for (size_t t = 1; t < std::min(threads, count); ++t) pool.emplace_back(work);
            work();
        }
        for (size_t i = 0; i < count; ++i)
            if (auto st = write(missing[from + i].first, files[i]); !st) return fail(st.error());
    }
    return names;
}

std::vector<std::string> stalePatternDbs(const std::string& dir, const std::vector<std::string>& current) {
    std::vector<std::string> keep = current;
    std::ranges::sort(keep);
    std::vector<std::string> stale;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.ends_with(".hsdb") && !std::ranges::binary_search(keep, name)) stale.push_back(name);
    }
    return stale;
}

}  // namespace pavix::render
