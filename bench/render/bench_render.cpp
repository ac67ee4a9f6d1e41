// bench-render [SITES] [SCRATCH_DIR]
//
// Decodes and renders a generated document of SITES sites (10,000 by
// default; half of them with a certificate chain and key of realistic size,
// three origins and four cache rules each) and sets the render against a
// plain loop that writes the very same files, which is the floor the file
// system allows. Prints decode throughput, both times, their ratio and the
// peak resident memory.

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "edgeconf/codec.hpp"
#include "edgeconf/copy_encoder.hpp"
#include "common/file.hpp"
#include "render/render.hpp"
#include "render/update.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace pavix;

std::string pemBlock(const char* label, size_t bytes, std::mt19937& rng) {
    static const char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out = std::string("-----BEGIN ") + label + "-----\\n";
    size_t chars = bytes * 4 / 3;
    for (size_t i = 0; i < chars; ++i) {
        out += b64[rng() % 64];
        if (i % 64 == 63) out += "\\n";
    }
    out += std::string("\\n-----END ") + label + "-----\\n";
    return out;
}

// A document as the control plane sends it. Certificates: a leaf and an
// intermediate of about 1.3 KB DER each; keys: RSA 2048.
std::string generateDocument(int sites) {
    std::mt19937 rng(42);
    std::string d;
    d.reserve(static_cast<size_t>(sites) * 6000);
    d += "{\"version\":77,\"generated_at\":1765800000,\"node\":{\"id\":3,\"name\":\"edge-bench\"},"
         "\"global\":{\"client_max_body_size\":\"100m\",\"cache_path\":\"/var/cache/pavix\","
         "\"cache_max_size\":\"20g\",\"cc\":{\"enabled\":true,\"limit\":100,\"window\":10,\"action\":\"js\"},"
         "\"waf\":{\"ip_blacklist\":[\"10.0.0.0/8\"],\"ip_whitelist\":[],\"uri_blacklist\":[\"\\\\.php$\"],"
         "\"ua_blacklist\":[]}},\"sites\":[";
    for (int i = 0; i < sites; ++i) {
        std::string id = std::to_string(1000 + i);
        if (i > 0) d += ',';
        d += "{\"id\":" + id + ",\"domains\":[\"s" + id + ".example.com\",\"www.s" + id +
             ".example.com\",\"*.cdn.s" + id + ".example.com\"],";
        d += "\"origin\":{\"scheme\":\"http\",\"host\":\"\",\"port\":0,\"host_header\":\"" +
             (i % 3 == 0 ? "origin.s" + id + ".example.com" : std::string()) + "\"},";
        d += "\"origins\":[";
        for (int o = 0; o < 3; ++o) {
            if (o > 0) d += ',';
            d += "{\"host\":\"10." + std::to_string(i % 250) + "." + std::to_string(o) + "." +
                 std::to_string(1 + i % 200) + "\",\"port\":8080,\"weight\":" + std::to_string(o + 1) +
                 ",\"backup\":" + (o == 2 ? "true" : "false") + "}";
        }
        d += "],\"lb_strategy\":\"\",";
        d += "\"cache\":{\"enabled\":true,\"rules\":["
             "{\"type\":\"ext\",\"value\":\"jpg,jpeg,png,gif,webp,svg\",\"ttl\":86400},"
             "{\"type\":\"ext\",\"value\":\"css,js\",\"ttl\":3600},"
             "{\"type\":\"prefix\",\"value\":\"/static/\",\"ttl\":600},"
             "{\"type\":\"prefix\",\"value\":\"/downloads\",\"ttl\":0}]},";
        if (i % 2 == 0) {
            d += "\"ssl\":{\"cert\":\"" + pemBlock("CERTIFICATE", 1300, rng) + pemBlock("CERTIFICATE", 1300, rng) +
                 "\",\"key\":\"" + pemBlock("PRIVATE KEY", 1218, rng) + "\",\"force_https\":" +
                 (i % 4 == 0 ? "true" : "false") + "},";
        }
        d += "\"cc\":{\"enabled\":true,\"limit\":60,\"window\":10,\"action\":\"captcha\",\"black_times\":5},"
             "\"waf\":{\"ip_blacklist\":[\"192.0.2.0/24\",\"198.51.100.7\"],\"ip_whitelist\":[],"
             "\"uri_blacklist\":[\"/wp-admin\"],\"ua_blacklist\":[\"sqlmap\"]},"
             "\"hotlink\":{\"enabled\":false,\"whitelist\":[],\"allow_empty\":true,\"action\":\"403\"},"
             "\"websocket\":true,\"status\":1}";
    }
    d += "]}";
    return d;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

struct OutFile {
    std::string rel;
    std::string content;
    mode_t mode;
};

void collect(const std::string& root, const std::string& rel, std::vector<OutFile>& out) {
    DIR* d = ::opendir((root + "/" + rel).c_str());
    if (!d) return;
    while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = rel.empty() ? name : rel + "/" + name;
        if (path == "conf/geo") continue;  // written once, not on every render
        struct stat st{};
        ::stat((root + "/" + path).c_str(), &st);
        if (S_ISDIR(st.st_mode)) {
            collect(root, path, out);
            continue;
        }
        std::ifstream in(root + "/" + path, std::ios::binary);
        out.push_back({path, {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()},
                       static_cast<mode_t>(st.st_mode & 0777)});
    }
    ::closedir(d);
}

// The physical floor: the same bytes into the same names, one open, write
// and close each, no text to build. With `atomic`, the files that the
// renderer replaces by a rename go the same way, which shows what the
// replacement itself costs.
void plainWrite(const std::string& root, const std::vector<OutFile>& files, bool atomic) {
    for (const OutFile& f : files) {
        bool inPlace = f.rel.starts_with("certs/") || f.rel == "conf/pavix_config.json";
        std::string path = root + "/" + f.rel;
        std::string target = atomic && !inPlace ? path + ".tmp" : path;
        int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, f.mode);
        if (fd < 0 || ::write(fd, f.content.data(), f.content.size()) != static_cast<ssize_t>(f.content.size())) {
            std::perror(f.rel.c_str());
            std::exit(1);
        }
        ::close(fd);
        if (target != path && ::rename(target.c_str(), path.c_str()) != 0) {
            std::perror(f.rel.c_str());
            std::exit(1);
        }
    }
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int sites = argc > 1 ? std::atoi(argv[1]) : 10000;
    std::string scratch = argc > 2 ? argv[2] : std::filesystem::temp_directory_path().string();
    std::string tmpl = scratch + "/pavix-bench-render-XXXXXX";
    if (!::mkdtemp(tmpl.data())) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string root = tmpl;
    const std::string workdir = root + "/render";
    const std::string floorDir = root + "/plain";

    std::string doc = generateDocument(sites);
    std::printf("document: %d sites, %.1f MB\n", sites, doc.size() / 1e6);

    // One untimed decode first: the first one also pays for the heap growing
    // to the document's size, which a running agent has long since done.
    std::vector<double> decodeTimes;
    edgeconf::Config cfg;
    for (int i = 0; i < 16; ++i) {
        auto t0 = Clock::now();
        auto decoded = edgeconf::decodeConfig(doc);
        if (i > 0) decodeTimes.push_back(seconds(Clock::now() - t0));
        if (!decoded) {
            std::fprintf(stderr, "decode failed: %s\n", decoded.error().message.c_str());
            return 1;
        }
        cfg = std::move(*decoded);
    }
    double decode = median(decodeTimes);
    double best = *std::min_element(decodeTimes.begin(), decodeTimes.end());
    std::printf("decode: %.1f ms, %.0f MB/s median of %zu (best %.0f MB/s; target >= 400)\n", decode * 1e3,
                doc.size() / 1e6 / decode, decodeTimes.size(), doc.size() / 1e6 / best);

    // The first render installs the database; the timed ones are the steady
    // state of a sync, with every file already in place.
    if (auto st = render::Render(cfg, workdir); !st) {
        std::fprintf(stderr, "render failed: %s\n", st.error().message.c_str());
        return 1;
    }
    std::vector<OutFile> files;
    collect(workdir, "", files);
    size_t bytes = 0;
    for (const auto& f : files) bytes += f.content.size();
    for (const auto& f : files) std::filesystem::create_directories(std::filesystem::path(floorDir + "/" + f.rel).parent_path());
    plainWrite(floorDir, files, false);

    std::vector<double> renderTimes, plainTimes, atomicTimes;
    // Each timed phase starts with nothing left to write back, so neither
    // pays for the other's dirty pages.
    for (int i = 0; i < 5; ++i) {
        ::sync();
        auto t0 = Clock::now();
        if (auto st = render::Render(cfg, workdir); !st) return 1;
        renderTimes.push_back(seconds(Clock::now() - t0));
        ::sync();
        t0 = Clock::now();
        plainWrite(floorDir, files, false);
        plainTimes.push_back(seconds(Clock::now() - t0));
        ::sync();
        t0 = Clock::now();
        plainWrite(floorDir, files, true);
        atomicTimes.push_back(seconds(Clock::now() - t0));
    }
    // A version that changes no server file, as a sync stages it: the render
    // with its comparison with the live files, and what reading those files
    // alone costs.
    // The agent keeps what it learnt of the live files from one sync to the
    // next; the first sync of a process reads them all.
    std::vector<double> stageTimes, firstStageTimes, readTimes;
    render::WorkdirMemory memory;
    for (int i = 0; i < 5; ++i) {
        auto t0 = Clock::now();
        {
            auto update = render::Update::stage(cfg, workdir, memory);
            if (!update) return 1;
            (i == 0 ? firstStageTimes : stageTimes).push_back(seconds(Clock::now() - t0));
        }
        render::WorkdirMemory fresh;
        t0 = Clock::now();
        {
            auto update = render::Update::stage(cfg, workdir, fresh);
            if (!update) return 1;
            firstStageTimes.push_back(seconds(Clock::now() - t0));
        }
        t0 = Clock::now();
        for (const OutFile& f : files) {
            struct stat st{};
            std::string path = workdir + "/" + f.rel;
            if (::lstat(path.c_str(), &st) != 0 || !readWholeFile(path)) return 1;
        }
        readTimes.push_back(seconds(Clock::now() - t0));
    }
    double renderT = median(renderTimes), plainT = median(plainTimes);
    std::printf("files: %zu, %.1f MB per render\n", files.size(), bytes / 1e6);
    std::printf("render: %.1f ms\n", renderT * 1e3);
    // The scripts' copy of the document is encoded inside every render.
    auto t0 = Clock::now();
    auto copy = edgeconf::marshalCleanConfig(cfg);
    double encode = seconds(Clock::now() - t0);
    if (copy) std::printf("  of which encoding the scripts' copy: %.1f ms (%.1f MB)\n", encode * 1e3, copy->size() / 1e6);
    // A sync keeps each site's text from the copy before: a version that
    // changes one site writes that one alone.
    {
        edgeconf::CopyEncoder encoder;
        (void)encoder.encode(cfg);
        std::vector<double> again;
        for (int i = 0; i < 5; ++i) {
            auto& uris = (*cfg.Sites)[i].WAF->URIBlacklist;
            uris->push_back("^/bench-" + std::to_string(i));
            t0 = Clock::now();
            auto reused = encoder.encode(cfg);
            again.push_back(seconds(Clock::now() - t0));
            if (reused.joined() != *edgeconf::marshalCleanConfig(cfg)) {
                std::fprintf(stderr, "the reused copy differs from the whole encoding\n");
                return 1;
            }
        }
        std::printf("  the copy again after a one-site change: %.1f ms\n", median(again) * 1e3);
    }

    std::printf("staging a version that changes no server file: %.1f ms (%.1f ms reading every live file back)\n",
                median(stageTimes) * 1e3, median(firstStageTimes) * 1e3);
    std::printf("  reading the live files alone: %.1f ms\n", median(readTimes) * 1e3);
    std::printf("plain write: %.1f ms\n", plainT * 1e3);
    std::printf("ratio render/plain: %.2f (target <= 2)\n", renderT / plainT);
    std::printf("  plain write with the renderer's renames: %.1f ms\n", median(atomicTimes) * 1e3);

    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("peak memory: %.1f MB (ru_maxrss)\n", ru.ru_maxrss / 1024.0);

    std::error_code ec;
    std::filesystem::remove_all(root, ec);
    return 0;
}
