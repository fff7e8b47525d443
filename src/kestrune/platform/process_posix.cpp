/*
 * Finds the running program through /proc and starts other programs with posix_spawn, blocking
 * until they end. System failures leave as OsError with the errno value and the path concerned,
 * while a started program's own failure shows in the returned exit code.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/os_error.h"

extern char** environ;

namespace kestrune::platform {

std::string executable_path() {
    std::error_code error;
    std::filesystem::path path = std::filesystem::canonical("/proc/self/exe", error);
    if (error) {
        throw OsError(error.value(), 0, "/proc/self/exe");
    }
    return path.string();
}

std::string system_program(std::string_view name) {
    throw OsError(ENOSYS, 0, std::string(name));
}

int run_hidden(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> arguments{program};
    arguments.insert(arguments.end(), args.begin(), args.end());
    // These pointers refer to the strings in `arguments`, so that vector must not change until the
    // spawn is done.
    std::vector<char*> argv;
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    // Standard error copies descriptor 1, so this action has to follow the one that opens 1.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = 0;
    // posix_spawn returns its error code rather than setting errno.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        throw OsError(rc, 0, program);
    }
    int status = 0;
    // A signal can interrupt the wait while the child still runs; EINTR therefore means wait
    // again.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            throw OsError(errno, 0, program);
        }
    }
    // A child ended by signal 9 answers 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

}  // namespace kestrune::platform
