#pragma once

// Tasks as the tests build them: a named one-way folder task between two folders of a temporary tree.

#include <string>

#include "core/models.h"
#include "support/temp_dir.h"

namespace kestrune::test {

// "Aufgabe" from dir/{source} to dir/{target}, manual, newer file wins.
SyncTask folder_task(const TempDir& dir, DeleteMode delete_mode = DeleteMode::KEEP, const std::string& source = "src",
                     const std::string& target = "dst");

}  // namespace kestrune::test
