#pragma once

// Helpers shared by the Win32 implementation files (*_win.cpp): UTF-8 <-> UTF-16 at the system
// boundary, paths long enough to need the "\\?\" form, and errors in the form the core classifies.
// Windows only; the OS-neutral interface is fs.h, system.h and locks.h.

#include <string>
#include <string_view>

namespace kestrune::platform {

std::wstring to_wide(std::string_view text);
std::string to_utf8(std::wstring_view text);

// The path as the wide-character calls take it: absolute paths longer than the classic limit get
// the "\\?\" (or "\\?\UNC\") prefix, with every "/" turned into "\", since such paths are not
// normalised by the system.
std::wstring system_path(std::string_view path);

// The errno class the C runtime gives a Windows error code (_dosmaperr): EACCES for 5, 19 to 36,
// 65 ...; ENOENT for 2, 3, 15, 53, 67 ...; EINVAL for codes it does not know.
int errno_from_winerror(unsigned long code) noexcept;

// The running program's own executable file, as the system loaded it (links not resolved);
// empty when the system cannot tell.
std::wstring module_path();

// Throws OsError for a Windows error code with the file names involved.
[[noreturn]] void throw_windows_error(unsigned long code, const std::string& path1 = {}, const std::string& path2 = {});

}  // namespace kestrune::platform
