#include "support/tasks.h"

namespace kestrune::test {

SyncTask folder_task(const TempDir& dir, DeleteMode delete_mode, const std::string& source, const std::string& target) {
    SyncTask task;
    task.name = "Aufgabe";
    task.source = dir / source;
    task.target = dir / target;
    task.delete_mode = delete_mode;
    return task;
}

}  // namespace kestrune::test
