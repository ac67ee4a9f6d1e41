// pavix-xdb: builds, checks, searches and prints geolocation database files.

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "common/file.hpp"
#include "geo/address.hpp"
#include "geo/builder.hpp"
#include "geo/database.hpp"
#include "geo/verify.hpp"

namespace {

using namespace pavix;
using namespace pavix::geo;

constexpr const char* kUsage = R"(usage: pavix-xdb COMMAND ARGS

  make SOURCE OUT    build a database from SOURCE, one "startIP|endIP|region"
                     per line in address order, covering 0.0.0.0 to
                     255.255.255.255 without gaps or overlaps; every region has
                     five "|"-separated fields and a country other than "0".
                     OUT is replaced whole or left alone. The creation time is
                     $SOURCE_DATE_EPOCH when set, else now.
  verify FILE        check every rule of the file format; print a summary and
                     exit 0 when sound, else name the first fault and its offset.
  search FILE [IP...]
                     print one line per address: the address as given, a tab,
                     then its region, or "-" when the address is not dotted
                     IPv4 or has no region. Without IP arguments, addresses are
                     read from standard input, one per line.
  dump FILE          print the file as source lines, merging adjacent entries
                     with the same region; make reads them back unchanged.

Exit status: 0 on success, 1 on a failure, 2 on a usage error.
)";

// Prints to stderr, so piped output never holds the help text, and returns 2 so that main can pass
// the result straight on as the exit status.
int usage() {
    std::fputs(kUsage, stderr);
    return 2;
}

// Returns the exit status as well as printing, which lets each command report and leave in one
// statement.
int failure(const Error& e) {
    std::fprintf(stderr, "pavix-xdb: %s\n", e.message.c_str());
    return 1;
}

Result<std::uint32_t> creationTime() {
    const char* epoch = std::getenv("SOURCE_DATE_EPOCH");
    // An empty variable counts as unset, so both fall back to the clock.
    if (!epoch || !*epoch) return static_cast<std::uint32_t>(std::time(nullptr));
    std::string_view text = epoch;
    std::uint64_t value = 0;
    for (char c : text) {
        // The range test runs before the multiplication: value is then at most 4294967295, so the
        // next step gives at most 42949672959 and cannot wrap 64 bits however long the text is.
        // Signs and spaces are refused too, since only digits pass.
        if (c < '0' || c > '9' || value > 0xffffffffULL)
            return fail("SOURCE_DATE_EPOCH \"" + std::string(text) + "\" is not a time in seconds");
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // The loop tests value before adding a digit, so the result of the last digit is still
    // unchecked here. 4294967295 passes, while 4294967296 leaves the loop normally and is stopped
    // at this point.
    if (value > 0xffffffffULL)
        return fail("SOURCE_DATE_EPOCH \"" + std::string(text) + "\" does not fit in 32 bits");
    return static_cast<std::uint32_t>(value);
}

// Writing comes last, so a bad time, an unreadable source or a failed build returns before OUT is
// touched.
int make(const char* source, const char* out) {
    auto created = creationTime();
    if (!created) return failure(created.error());
    auto ranges = readSource(source);
    if (!ranges) return failure(ranges.error());
    BuildStats stats;
    auto bytes = build(*ranges, *created, &stats);
    // build gets only the ranges, not the path they came from, so the source name is put in front
    // of its error here.
    if (!bytes) return failure(Error::wrap(std::string(source) + ": ", bytes.error()));
    if (auto ok = writeFile(out, *bytes, {.atomic = true}); !ok) return failure(ok.error());
    std::printf("%s: %zu ranges, %zu segments, %zu distinct regions, %zu bytes\n", out, ranges->size(),
                stats.segments, stats.regions, bytes->size());
    return 0;
}

// Formats in UTC, so the text for a given file does not depend on the machine's time zone. The
// highest 32-bit value gives "2106-02-07 06:28:15 UTC", 23 characters plus the terminator, which
// fits buf.
std::string utcTime(std::uint32_t seconds) {
    std::time_t t = seconds;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return buf;
}

int verifyFile(const char* path) {
    // The raw bytes, not an opened database: opening refuses some faults
    // without naming where they are.
    auto bytes = readWholeFile(path);
    if (!bytes) return failure(bytes.error());
    auto sum = verify(*bytes);
    if (!sum) return failure(Error::wrap(std::string(path) + ": ", sum.error()));
    std::printf("%s: sound\n", path);
    std::printf("structure version: %u\n", sum->version);
    std::printf("created: %s (%u)\n", utcTime(sum->created).c_str(), sum->created);
    std::printf("segments: %zu\n", sum->segments);
    std::printf("distinct regions: %zu\n", sum->regions);
    std::printf("region area: %zu bytes\n", sum->regionBytes);
    std::printf("region length: %zu to %zu bytes\n", sum->shortestRegion, sum->longestRegion);
    std::printf("largest slot: %zu entries (%u.%u)\n", sum->largestSlot, sum->largestSlotA, sum->largestSlotB);
    std::printf("single-entry slots: %zu\n", sum->singleEntrySlots);
    return 0;
}

// A lookup without a result still prints its line, so output lines match input addresses one to
// one and in order. It does not change the exit status.
void printLookup(const Database& db, std::string_view address) {
    auto region = db.search(address);
    std::cout << address << '\t' << (region ? *region : std::string_view("-")) << '\n';
}

int search(const char* path, const std::vector<std::string_view>& addresses) {
    auto db = Database::readFile(path);
    if (!db) return failure(db.error());
    if (addresses.empty()) {
        // Blank lines are looked up and answered like any other. The view passed on is valid only
        // until the next getline reuses the string.
        for (std::string line; std::getline(std::cin, line);) printLookup(*db, line);
    } else {
        for (auto a : addresses) printLookup(*db, a);
    }
    // Flushing first brings out write errors still hidden by buffering, so the stream test below
    // can turn them into status 1.
    std::cout.flush();
    return std::cout ? 0 : 1;
}

int dump(const char* path) {
    auto db = Database::readFile(path);
    if (!db) return failure(db.error());
    auto ranges = db->ranges();
    if (!ranges) return failure(Error::wrap(std::string(path) + ": ", ranges.error()));
    // The text is collected in full, and only after ranges has succeeded, so a database that fails
    // there prints no partial dump.
    std::string out;
    for (const Range& r : *ranges) {
        out += formatIPv4(r.start);
        out += '|';
        out += formatIPv4(r.end);
        out += '|';
        out += r.region;
        out += '\n';
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    // Must precede any stream use. It also lets cout and stdio buffer separately, so a command
    // should keep its standard output to one of them or lines may come out of order.
    std::ios::sync_with_stdio(false);
    if (argc < 2) return usage();
    std::string_view cmd = argv[1];
    // A known command with the wrong number of arguments matches no test and falls through to
    // usage, giving status 2.
    if (cmd == "make" && argc == 4) return make(argv[2], argv[3]);
    if (cmd == "verify" && argc == 3) return verifyFile(argv[2]);
    if (cmd == "dump" && argc == 3) return dump(argv[2]);
    // With no addresses, argc is 3 and both pointers are equal, giving the empty vector that makes
    // search read standard input. The views point into argv, which outlives the call.
    if (cmd == "search" && argc >= 3) return search(argv[2], {argv + 3, argv + argc});
    return usage();
}
