// Prints how fast databases are made from source lines and how fast the
// in-memory lookup answers, on the shipped database.
//   geo_bench [DATABASE]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "common/file.hpp"
#include "geo/address.hpp"
#include "geo/builder.hpp"
#include "geo/database.hpp"

namespace {

using namespace pavix::geo;
using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Returns the shortest of the runs, which filters out delays from cold caches and other load. The
// huge starting value gives way to the first measurement; with no runs it would be returned as is.
template <class F>
double bestOf(int runs, F&& f) {
    double best = 1e300;
    for (int i = 0; i < runs; ++i) {
        auto t = Clock::now();
        f();
        best = std::min(best, seconds(t));
    }
    return best;
}

}  // namespace

int main(int argc, char** argv) {
    std::string path = argc > 1 ? argv[1] : PAVIX_SOURCE_DIR "/data/geo/ip2region.xdb";
    auto db = Database::readFile(path);
    if (!db) {
        std::fprintf(stderr, "geo_bench: %s\n", db.error().message.c_str());
        return 1;
    }
    auto ranges = db->ranges();
    if (!ranges) {
        std::fprintf(stderr, "geo_bench: %s\n", ranges.error().message.c_str());
        return 1;
    }
    // Turns the ranges back into source lines of the form start|end|region, outside the timing, so
    // that parseSource has text to read.
    std::string source;
    for (const Range& r : *ranges)
        source += formatIPv4(r.start) + '|' + formatIPv4(r.end) + '|' + r.region + '\n';
    const double n = static_cast<double>(ranges->size());
    std::printf("database: %s (%zu bytes, %zu source ranges)\n", path.c_str(), db->bytes().size(), ranges->size());

    // Collects a result from every timed call, so the compiler cannot drop the work as unused.
    std::size_t sink = 0;
    double parse = bestOf(3, [&] { sink += parseSource(source)->size(); });
    // Starts from ranges already decoded, so this time contains no parsing.
    double lay = bestOf(3, [&] { sink += build(*ranges, 0)->size(); });
    auto tmp = std::filesystem::temp_directory_path() / "pavix-geo-bench.xdb";
    // Times the whole chain, including the write; each run replaces the same temporary file, which
    // is removed afterwards.
    double whole = bestOf(3, [&] {
        auto parsed = parseSource(source);
        auto bytes = build(*parsed, 0);
        sink += pavix::writeFile(tmp.string(), *bytes, {.atomic = true}).has_value();
    });
    std::filesystem::remove(tmp);
    std::printf("make: parse %.0f ranges/s, build %.0f ranges/s, parse+build+write %.0f ranges/s (%.3f s)\n",
                n / parse, n / lay, n / whole, whole);

    constexpr std::size_t kLookups = 2'000'000;
    std::mt19937 rng(42);
    std::vector<std::uint32_t> ips(kLookups);
    // Each draw is a full 32-bit value, so the addresses spread over the entire IPv4 space, and
    // the fixed seed repeats them on every run.
    for (auto& ip : ips) ip = rng();
    std::vector<std::string> texts;
    texts.reserve(kLookups);
    // The texts are formatted beforehand, so the textual loop pays for reading an address but not
    // for writing one.
    for (auto ip : ips) texts.push_back(formatIPv4(ip));

    std::size_t found = 0;
    double numeric = bestOf(3, [&] {
        for (auto ip : ips) found += db->search(ip).has_value();
    });
    double textual = bestOf(3, [&] {
        for (const auto& t : texts) found += db->search(std::string_view(t)).has_value();
    });
    std::printf("search: %.0f lookups/s by number, %.0f lookups/s from dotted text (%zu random addresses)\n",
                kLookups / numeric, kLookups / textual, kLookups);
    // The comparison becomes the exit code: 0 when both counters moved, 1 when, for instance, no
    // lookup found anything.
    return sink == 0 || found == 0;
}
