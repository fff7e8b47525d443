// The floor of case a: copies a tree of folders holding files (one level, as the bench generates
// it) into an empty folder the way an atomic copy must, with nothing else: the folders listed
// without a look at any entry, and per file open, fstat, a new temporary file, the content in the
// kernel, mode and times, fsync (the content on the disk before the name leads to it), close, a
// rename that replaces nothing. On as many threads as kestrune-cli
// copies with (two to four, by the cores), folders handed out in turn.
//
//   copy_floor SOURCE TARGET

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

[[noreturn]] void fail(const std::string& what) {
    std::perror(what.c_str());
    std::exit(1);
}

std::vector<std::string> names_in(int folder, bool folders) {
    DIR* dir = ::fdopendir(::dup(folder));
    if (dir == nullptr) {
        fail("fdopendir");
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != ".." && (entry->d_type == DT_DIR) == folders) {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

void copy_file(int from_folder, int to_folder, const std::string& name) {
    const int in = ::openat(from_folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    if (in < 0 || ::fstat(in, &st) != 0) {
        fail(name);
    }
    const std::string temporary = "." + name + ".kestrune.tmp";
    const int out = ::openat(to_folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (out < 0) {
        fail(temporary);
    }
    ssize_t n = 0;
    while ((n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0)) > 0) {
    }
    const timespec times[2] = {st.st_atim, st.st_mtim};
    if (n < 0 || ::fchmod(out, st.st_mode & 07777) != 0 || ::futimens(out, times) != 0 || ::fsync(out) != 0 ||
        ::close(out) != 0 ||
        ::renameat2(to_folder, temporary.c_str(), to_folder, name.c_str(), RENAME_NOREPLACE) != 0) {
        fail(name);
    }
    ::close(in);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: copy_floor SOURCE TARGET\n");
        return 64;
    }
    const int source = ::open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int target = ::open(argv[2], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (source < 0 || target < 0) {
        fail("open");
    }
    const std::vector<std::string> folders = names_in(source, true);
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i = next++; i < folders.size(); i = next++) {
            const char* folder = folders[i].c_str();
            if (::mkdirat(target, folder, 0777) != 0) {
                fail(folder);
            }
            const int from = ::openat(source, folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            const int to = ::openat(target, folder, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (from < 0 || to < 0) {
                fail(folder);
            }
            for (const std::string& name : names_in(from, false)) {
                copy_file(from, to, name);
            }
            ::close(from);
            ::close(to);
        }
    };
    std::vector<std::thread> threads(std::clamp(std::thread::hardware_concurrency(), 2U, 4U));
    for (auto& thread : threads) {
        thread = std::thread(work);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    return 0;
}
