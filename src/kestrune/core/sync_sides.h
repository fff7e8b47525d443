#pragma once

// Whether the two sides a task's reconciliation state was recorded on are still those sides. A
// path says little: a drive formatted anew and mounted at the same place, a folder made anew under
// a mount point while the share is away, or a drive unmounted during a run leave the path as it
// was, and a state judged against such a side takes every remembered file for deleted there. Each
// side is therefore recorded with the file system and folder it was and the token of a small
// hidden marker file in its root, which carries the task's id and pair.

#include <optional>
#include <string>
#include <string_view>

#include "core/models.h"

namespace kestrune {

struct SideIdentity {
    std::string volume;  // the file system; empty when it could not be asked
    std::string folder;  // the root folder within it
    std::string token;   // of the task's marker in the root; empty where none could be written

    // "{volume}|{folder}|{token}", as the state stores it.
    std::string text() const;
    static SideIdentity parse(std::string_view text);
    // Whether `now` is the side this one was recorded from. A side recorded without a marker (it
    // could not be written) is judged by its file system and folder alone.
    bool same_side(const SideIdentity& now) const;
};

// The marker's name in each root of a task: ".kestrune-{id}.marker", with a hash in place of an
// id that is no plain file name.
std::string marker_name(const std::string& task_id);
// Whether a folder entry is one of the markers: never inventoried, copied or counted.
bool is_marker_name(std::string_view name) noexcept;

// Entries that only a file system puts into a volume's root ("lost+found", "System Volume
// Information", "$RECYCLE.BIN"): no content of a side, never synchronised.
bool is_volume_system_entry(std::string_view name) noexcept;

// The side at `root` as it is now, with the token of the task's marker there (empty when there is
// none for this task and side).
SideIdentity current_side(const std::string& root, const std::string& task_id, bool source_side);

// The marker for the task in `root`, written when the side has none yet; returns the side's
// identity with its token, which stays empty where the marker cannot be written (a read-only side).
SideIdentity mark_side(const std::string& root, const SyncTask& task, bool source_side, SideIdentity side);

// The nearest folder at or above `path` that exists; nothing when none can be found.
std::optional<std::string> nearest_existing_folder(const std::string& path);

}  // namespace kestrune
