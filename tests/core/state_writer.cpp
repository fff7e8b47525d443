// One of several processes writing one state file at once, as scripts' runs of kestrune-cli and
// the window do: sets its task's state again and again.
//
//   state_writer FILE TASK ROUNDS ERRORS
//
// Round r's state holds the entries "f000" to "f199", each with the signature "{r}:{i}" on both
// sides. One store lives through all rounds (as the window's does); every fifth round is written
// by a store of its own instead (as a run of kestrune-cli). Exit code 1 when any write failed; what
// failed is written to the file ERRORS (the program's output goes nowhere).

#include <iostream>
#include <string>
#include <vector>

#include "core/state_store.h"
#include "platform/fs.h"
#include "platform/os_error.h"
#include "platform/system.h"

int main(int argc, char** argv) {
    using namespace kestrune;
    const std::vector<std::string> args = platform::command_line_arguments(argc, argv);
    if (args.size() != 4) {
        std::cerr << "usage: state_writer FILE TASK ROUNDS ERRORS\n";
        return 64;
    }
    const std::string& file = args[0];
    const std::string& task = args[1];
    const int rounds = std::stoi(args[2]);
    StateStore store(file);
    std::string failures;
    for (int round = 0; round < rounds; ++round) {
        TaskState state;
        for (int i = 0; i < 200; ++i) {
            const std::string number = std::to_string(i);
            const StoredSignature signature{true, true, round, i};
            state.push_back({"f" + std::string(3 - number.size(), '0') + number, signature, signature});
        }
        try {
            if (round % 5 == 4) {
                StateStore(file).set(task, std::move(state));
            } else {
                store.set(task, std::move(state));
            }
        } catch (const OsError& error) {
            failures.append(error.what()).append("\n");
        }
    }
    if (failures.empty()) {
        return 0;
    }
    platform::write_file_synced(args[3], failures);
    return 1;
}
