#pragma once

// One change of the work directory, applied whole or not at all.
//
// The new set is written first into <workdir>/.staging, where a full disk or
// a failed write leaves the live files untouched. Installing it puts each new
// file in place with a rename over the old one (so every live name holds the
// old or the new file at every moment) and keeps the replaced and removed
// files in <workdir>/.previous, from where a rollback puts them back. The
// scripts' copy of the document, which the workers poll four times a second, has a
// step of its own, so it can go live only once the server accepted the rest.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "edgeconf/config.hpp"
#include "edgeconf/copy_encoder.hpp"
#include "render/live_files.hpp"
#include "render/render.hpp"

namespace pavix::render {

// What a caller that renders into one work directory again and again keeps
// from one render to the next.
struct WorkdirMemory {
    LiveFiles liveFiles;
    // Used by every write of the scripts' copy, on any thread.
    edgeconf::CopyEncoder scriptsCopy;
};

class Update {
public:
    // Renders the document into the staging directory. Nothing live changes
    // (except that files an interrupted sync kept aside are put back first);
    // the directories of the layout are created when missing.
    // `openFileLimit` is the hard limit on open files the server will run
    // under.
    static Result<Update> stage(const edgeconf::Config& cfg, std::string_view workdir,
                                int64_t openFileLimit = hostOpenFileLimit());
    // The same, for a caller that renders into one work directory again and
    // again: `memory` keeps what each render learnt of the live files and the
    // scripts' copy it wrote, and must outlive the update.
    static Result<Update> stage(const edgeconf::Config& cfg, std::string_view workdir, WorkdirMemory& memory,
                                int64_t openFileLimit = hostOpenFileLimit());

    // Puts back what an interrupted sync kept aside and clears the staging
    // place, so a server started before the next sync runs on the last
    // accepted set rather than a half-installed one.
    static void recover(std::string_view workdir);

    Update(Update&&) noexcept;
    Update& operator=(Update&&) = delete;
    // An update neither committed nor rolled back is rolled back.
    ~Update();

    // Every file the server reads of the new set is the live one already,
    // and none is to be removed: only what the scripts read differs (their
    // copy of the document, compiled pattern databases).
    bool serverFilesUnchanged() const;
    // Writes the scripts' copy of the document into the staged set again,
    // for a document changed since it was staged.
    Status stageScriptsCopy(const edgeconf::Config& cfg);

    // Puts the new server files in place and removes stale site and
    // certificate files, keeping everything it replaces.
    Status install();
    // Puts the new scripts' copy of the document in place.
    Status installScriptsCopy();
    // Puts every replaced or removed file back and removes the added ones.
    // Returns the first failure, after trying every file.
    Status rollback();
    // Keeps the new set and discards the previous one.
    void commit();
    // Has `live` read once the files this update put in place (after a
    // commit, when they are the live ones), so that the next render into the
    // work directory compares with them without reading them.
    void learnInstalled(LiveFiles& live) const;

private:
    explicit Update(std::string workdir);
    static Result<Update> stage(const edgeconf::Config& cfg, std::string_view workdir, LiveFiles& live,
                                edgeconf::CopyEncoder* copyEncoder, int64_t openFileLimit);
    Status place(const std::string& rel);
    // Puts back a previous set that an interrupted sync left behind.
    void recoverPrevious();
    void cleanUp();

    struct Step {
        std::string rel;
        bool hadPrevious;  // a live file was kept aside; otherwise the file is new
    };

    std::string workdir_;
    std::string staging_;
    std::string previous_;
    std::vector<std::string> files_;  // staged, relative to the work directory
    std::vector<std::string> stale_;  // live files the new set no longer has
    std::vector<Step> done_;
    edgeconf::CopyEncoder* copyEncoder_ = nullptr;  // none: each copy is encoded whole
    bool finished_ = false;
};

}  // namespace pavix::render
