#pragma once

// A layer between the engine and the file system of one root that behaves like the file systems
// of NAS shares and removable drives, on any disk the tests run on: modification times kept only
// to a step (truncated, or rounded up as Windows does on FAT), names looked up without regard to
// case, and a time step that the system tells or not. Everything else is the real file system.

#include <cstdint>
#include <memory>
#include <ostream>
#include <string>

#include "core/sync_engine.h"

namespace kestrune::test {

struct FileSystemRules {
    const char* name;
    std::int64_t time_step;  // every time kept is a multiple of it
    bool round_up;           // to the next step, not down
    std::int64_t told_step;  // what the tree tells (platform::UNKNOWN_TIME_STEP: nothing)
    bool folds_case;         // names compared ignoring case; a file replaced takes the new spelling
};

inline void PrintTo(const FileSystemRules& rules, std::ostream* out) {
    *out << rules.name;
}

// Trees below `root` follow `rules`; other roots are the system's own.
class FileSystemLayerWithRules : public FileSystemLayer {
public:
    FileSystemLayerWithRules(std::string root, const FileSystemRules& rules) : _root(std::move(root)), _rules(rules) {}
    std::unique_ptr<platform::ConfinedTree> open_tree(const std::string& root) override;

private:
    std::string _root;
    FileSystemRules _rules;
};

// A time as a file system with the rules keeps it.
std::int64_t kept_time(std::int64_t mtime_ns, const FileSystemRules& rules);

}  // namespace kestrune::test
