#pragma once

// Task transfer files: one task ("kestrune.task") or the whole task list ("kestrune.tasks") in a
// small versioned JSON envelope, for backups and for moving tasks to another computer.
//
// Reading is strict: the envelope's kind and version must match, every task must carry all its
// keys with exactly the right JSON types (an integer is neither a boolean nor 1.0) and must pass
// validation; the first problem rejects the whole file. Writing replaces the file in one step
// through a temporary file beside it, and a failed export leaves an existing file untouched.
// Files are UTF-8 JSON indented by 2 spaces with the platform's line ends; reading accepts LF and
// CR LF alike.
//
// Every failure of these functions is a TaskTransferError carrying the German message to show.
// They hold no state and may run on any thread.

#include <stdexcept>
#include <string>
#include <vector>

#include "core/models.h"

namespace kestrune {

class TaskTransferError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Writes one task as a "kestrune.task" file.
void export_task(const std::string& path, const SyncTask& task);

// Writes the tasks, in list order, as a "kestrune.tasks" file (also when there are none).
void export_tasks(const std::string& path, const std::vector<SyncTask>& tasks);

// Reads a "kestrune.task" file; the task gets a fresh id and no last run, so importing the same
// file twice gives two tasks.
SyncTask import_task(const std::string& path);

// Reads a "kestrune.tasks" file; ids and last runs as in the file, which must not repeat an id.
std::vector<SyncTask> import_tasks(const std::string& path);

// Reads a "kestrune.task" file by the rules of import_task, but keeps the id and last run the file
// holds, so a bidirectional task run from it finds its reconciliation state again.
SyncTask read_task_file(const std::string& path);

}  // namespace kestrune
