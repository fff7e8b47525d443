// Realtime watch benchmark (Linux): setting up a recursive watch on a tree of 100,000 files in
// 10,000 folders (time, memory of the watcher), ending it, and the delay from a file written in the
// watched tree to the realtime callback. Built and run by bench/watch.sh; no test.
//
//   watch_bench WORK_FOLDER [REPETITIONS]
//
// Each setup repetition runs in a child process of its own, so that its memory is measured from the
// same start and nothing of an earlier watch is left in the allocator.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/realtime.h"
#include "platform/watcher.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using kestrune::platform::ChangeEvent;
using kestrune::platform::ChangeWatcher;

constexpr int TOP_FOLDERS = 100;
constexpr int SUBFOLDERS = 100;  // per top folder: 10,000 folders that hold files
constexpr int FILES_PER_FOLDER = 10;
constexpr int FILE_SIZE = 1024;
constexpr int LATENCY_SAMPLES = 60;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) {
            return std::stol(line.substr(prefix.size()));
        }
    }
    return -1;
}

// inotify watches this process holds, as the kernel lists them.
long watch_count() {
    long count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fdinfo")) {
        std::ifstream in(entry.path());
        std::string line;
        while (std::getline(in, line)) {
            count += line.rfind("inotify wd:", 0) == 0;
        }
    }
    return count;
}

std::string folder_name(int top, int sub) {
    char name[32];
    std::snprintf(name, sizeof name, "t%03d/s%03d", top, sub);
    return name;
}

void generate(const fs::path& tree) {
    const fs::path marker = tree / ".complete";
    if (fs::exists(marker)) {
        return;
    }
    fs::remove_all(tree);
    std::string content(FILE_SIZE, 'x');
    for (int top = 0; top < TOP_FOLDERS; ++top) {
        for (int sub = 0; sub < SUBFOLDERS; ++sub) {
            const fs::path folder = tree / folder_name(top, sub);
            fs::create_directories(folder);
            for (int file = 0; file < FILES_PER_FOLDER; ++file) {
                const std::string path = (folder / ("f" + std::to_string(file) + ".bin")).string();
                int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0 || ::write(fd, content.data(), content.size()) != FILE_SIZE) {
                    std::perror(path.c_str());
                    std::exit(1);
                }
                ::close(fd);
            }
        }
    }
    std::ofstream(marker) << "ok\n";
}

struct SetupResult {
    double schedule_s;
    double stop_s;
    long rss_delta_kib;
    long hwm_delta_kib;
    long watches;
};

// One setup in a child process: schedule + start, then stop + join + destruction.
SetupResult measure_setup(const fs::path& tree) {
    int fds[2];
    if (::pipe(fds) != 0) {
        std::perror("pipe");
        std::exit(1);
    }
    pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        SetupResult result{};
        const long rss_before = status_kib("VmRSS");
        const long hwm_before = status_kib("VmHWM");
        auto watcher = std::make_unique<ChangeWatcher>();
        const auto began = Clock::now();
        watcher->schedule([](const ChangeEvent&) {}, tree.string(), true);
        watcher->start();
        result.schedule_s = seconds_since(began);
        result.rss_delta_kib = status_kib("VmRSS") - rss_before;
        result.hwm_delta_kib = status_kib("VmHWM") - hwm_before;
        result.watches = watch_count();
        const auto stopping = Clock::now();
        watcher->stop();
        watcher->join(std::chrono::seconds(3));
        watcher.reset();
        result.stop_s = seconds_since(stopping);
        [[maybe_unused]] ssize_t n = ::write(fds[1], &result, sizeof result);
        ::_exit(0);
    }
    ::close(fds[1]);
    SetupResult result{};
    if (::read(fds[0], &result, sizeof result) != static_cast<ssize_t>(sizeof result)) {
        std::fprintf(stderr, "the setup child failed\n");
        std::exit(1);
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return result;
}

double percentile(std::vector<double> values, double p) {
    std::sort(values.begin(), values.end());
    const std::size_t index = std::min(values.size() - 1, static_cast<std::size_t>(p * (values.size() - 1) + 0.5));
    return values[index];
}

// The delay from the start of a write to the realtime monitor's callback.
void measure_latency(const fs::path& tree, const fs::path& work) {
    std::mutex mutex;
    std::condition_variable changed;
    std::atomic<long> calls{0};
    Clock::time_point first_call{};
    long expected_calls = 0;
    kestrune::RealtimeMonitor monitor([&](const std::string&) {
        std::lock_guard lock(mutex);
        if (calls.fetch_add(1) == expected_calls) {
            first_call = Clock::now();
            changed.notify_all();
        }
    });
    kestrune::SyncTask task;
    task.name = "bench";
    task.source = tree.string();
    task.target = (work / "target").string();
    task.trigger = kestrune::TriggerMode::REALTIME;
    const auto rebuilding = Clock::now();
    auto errors = monitor.rebuild({task});
    const double rebuild_s = seconds_since(rebuilding);
    if (!errors.empty()) {
        std::fprintf(stderr, "%s\n", errors[0].second.c_str());
        std::exit(1);
    }

    std::vector<double> created_ms;
    std::vector<double> modified_ms;
    const std::string content(FILE_SIZE, 'y');
    for (int i = 0; i < 2 * LATENCY_SAMPLES; ++i) {
        const bool create = i % 2 == 0;
        const int sample = i / 2;
        const fs::path file = tree / folder_name((sample * 37) % TOP_FOLDERS, (sample * 53) % SUBFOLDERS) /
                              (create ? "latency-" + std::to_string(sample) + ".bin" : "f3.bin");
        // Let the previous write's trailing events pass before counting anew.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        {
            std::lock_guard lock(mutex);
            expected_calls = calls.load();
        }
        const auto began = Clock::now();
        int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | (create ? O_TRUNC : O_APPEND) | O_CLOEXEC, 0644);
        [[maybe_unused]] ssize_t n = ::write(fd, content.data(), content.size());
        ::close(fd);
        std::unique_lock lock(mutex);
        if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return calls.load() > expected_calls; })) {
            std::fprintf(stderr, "no callback for %s\n", file.c_str());
            std::exit(1);
        }
        const double ms = std::chrono::duration<double, std::milli>(first_call - began).count();
        (create ? created_ms : modified_ms).push_back(ms);
        if (create) {
            lock.unlock();
            fs::remove(file);
        }
    }
    const auto stopping = Clock::now();
    monitor.stop();
    const double stop_s = seconds_since(stopping);

    std::printf("\nrealtime monitor on the same tree: rebuild %.3f s, stop %.3f s\n", rebuild_s, stop_s);
    std::printf("delay from the start of a write to the callback (%d samples each):\n", LATENCY_SAMPLES);
    std::printf("  %-28s %9s %9s %9s\n", "", "median", "p95", "max");
    std::printf("  %-28s %7.3f ms %7.3f ms %7.3f ms\n", "new file (create, write)", percentile(created_ms, 0.5),
                percentile(created_ms, 0.95), percentile(created_ms, 1.0));
    std::printf("  %-28s %7.3f ms %7.3f ms %7.3f ms\n", "existing file (append)", percentile(modified_ms, 0.5),
                percentile(modified_ms, 0.95), percentile(modified_ms, 1.0));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s WORK_FOLDER [REPETITIONS]\n", argv[0]);
        return 2;
    }
    const fs::path work = fs::absolute(argv[1]);
    const int repetitions = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    const fs::path tree = work / "tree";
    fs::create_directories(work / "target");

    const auto generating = Clock::now();
    generate(tree);
    std::printf("tree: %d files of %d B in %d folders (+%d above them), ready in %.1f s\n",
                TOP_FOLDERS * SUBFOLDERS * FILES_PER_FOLDER, FILE_SIZE, TOP_FOLDERS * SUBFOLDERS, TOP_FOLDERS + 1,
                seconds_since(generating));

    // One untimed run: the tree's folders in the page cache, as for a watch set up again.
    measure_setup(tree);
    std::vector<double> setup;
    std::vector<double> stop;
    long rss = 0;
    long hwm = 0;
    long watches = 0;
    std::printf("\n%-4s %10s %10s %12s %12s %9s\n", "rep", "setup-s", "stop-s", "RSS+ KiB", "peak+ KiB", "watches");
    for (int rep = 1; rep <= repetitions; ++rep) {
        SetupResult r = measure_setup(tree);
        std::printf("%-4d %10.3f %10.3f %12ld %12ld %9ld\n", rep, r.schedule_s, r.stop_s, r.rss_delta_kib,
                    r.hwm_delta_kib, r.watches);
        setup.push_back(r.schedule_s);
        stop.push_back(r.stop_s);
        rss = std::max(rss, r.rss_delta_kib);
        hwm = std::max(hwm, r.hwm_delta_kib);
        watches = r.watches;
    }
    std::printf(
        "median setup %.3f s (target < 2 s), median stop %.3f s, watcher memory at most %.1f MiB resident, "
        "%.1f MiB peak (target < 50 MiB), %ld watches\n",
        percentile(setup, 0.5), percentile(stop, 0.5), rss / 1024.0, hwm / 1024.0, watches);
    std::printf("(the kernel's own memory for the watches is not part of the process and not counted)\n");

    measure_latency(tree, work);
    return 0;
}
