#pragma once

// A site's URI or user-agent pattern list compiled once, by the agent, for
// the scripts' linear-time search.
//
// Every worker of the server would otherwise compile every list at every
// start, reload and document load. The agent compiles each distinct list
// when a render first meets it and leaves the result in the work directory
// under a name made from the list (and the engine's version), where the
// server reads it back: an unchanged list is never compiled again, a list
// shared by many sites is compiled once, and a document the workers load
// without a reload finds its lists ready.
//
// File format (read by lua/pavix/hyperscan.lua):
//   "pavix-hs 1\n" <count> "\n"
//   per pattern, in list order:
//     <length> "\n" <pattern bytes> "\n" <reason length> "\n" <reason> "\n"
//     (reason empty: the pattern is in the database, its id being its
//      position, from 1; otherwise the engine's reason for refusing it)
//   <database length> "\n" <serialized database>
// The patterns are written out so the reader can tell the file is for its
// list, whatever the name.

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "edgeconf/config.hpp"

namespace pavix::render {

// What the engine is given for one pattern: the expression and its flags.
struct EngineExpression {
    std::string expression;
    unsigned flags = 0;
};

// The pattern as the engine compiles it: leading inline flags become the
// engine's flags (not every engine version takes them inline), a leading
// ".*" or ".+" is left out as the scripts' other engine does, and "." always
// matches a line break unless the pattern says "(?-s)".
EngineExpression engineExpression(std::string_view pattern);

// "<32 hex digits>.hsdb": the first 128 bits of the SHA-256 of the engine's
// version and the patterns, each preceded by its length and a ":". The
// scripts compute the same name. Whoever writes one site's list must not be
// able to give it the name of another site's list, or the other list would
// lose its file to it (and be searched the old way): hence a digest made to
// resist that.
std::string patternDbName(std::span<const std::string> patterns);

// The name files had before: "<16 hex digits>.hsdb", FNV-1a 64 of the same
// bytes. A render finds a list's file under it once, after an upgrade.
std::string legacyPatternDbName(std::span<const std::string> patterns);

// The file's content. Never fails: a pattern the engine refuses is named
// in the file with the reason, and the scripts search it the old way.
std::string compilePatternList(std::span<const std::string> patterns);

// The engine's version text, as the name's digest reads it.
std::string_view engineVersion();

// Compiles each distinct list of the document whose file is not in liveDir
// yet, on every processor of the host, and hands each file to `write` (on
// the calling thread, a few at a time, so they never all sit in memory).
// Returns the names of every distinct list a site has, or write's first
// failure.
Result<std::vector<std::string>> compileMissingPatternDbs(
    const edgeconf::Config& cfg, const std::string& liveDir,
    const std::function<Status(const std::string& name, const std::string& content)>& write);

// Names of the files in dir that are not in `current`.
std::vector<std::string> stalePatternDbs(const std::string& dir, const std::vector<std::string>& current);

}  // namespace pavix::render
