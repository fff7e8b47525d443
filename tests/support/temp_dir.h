#pragma once

// A fresh temporary folder per test, removed with everything in it afterwards.

#include <chrono>
#include <map>
#include <string>
#include <string_view>

namespace kestrune::test {

class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return _path; }
    // path() joined with a relative path ("a/b.txt").
    std::string operator/(std::string_view relative) const;

    // Writes a file (creating its folders) and returns its full path.
    std::string write(std::string_view relative, std::string_view content) const;
    // Makes `count` empty files "f0" … "f{count-1}" in the folder `relative` (created), much faster
    // than as many calls of write().
    void write_empty_files(std::string_view relative, int count) const;
    std::string read(std::string_view relative) const;
    bool exists(std::string_view relative) const;
    // Sets the modification time to a fixed base (whole seconds) plus `offset`.
    void set_mtime(std::string_view relative, std::chrono::nanoseconds offset) const;
    // Every file below `relative` (relative paths with '/') and its content; the markers a run
    // leaves in a task's roots are the program's own and left out.
    std::map<std::string, std::string> files(std::string_view relative = {}) const;
    // Every entry at or below `relative` (the folder or file itself under ""), with its kind and
    // modification time, and for files size and content: equal listings mean nothing was written.
    // Empty when nothing is there.
    std::map<std::string, std::string> entries(std::string_view relative = {}) const;

private:
    std::string _path;
};

// Sets an environment variable for the lifetime of the object and restores it afterwards.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const std::string& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string _name;
    bool _had_value;
    std::string _old_value;
};

}  // namespace kestrune::test
