#pragma once

// The Restart Manager as locks_win.cpp asks it: its four functions behind a table, so the query can
// run against stand-ins. Wine starts Restart Manager sessions but never lists a process, so the way
// the answers are read is tested with such a table. Windows only.

#include <windows.h>
#include <restartmanager.h>

#include <string>
#include <vector>

#include "platform/locks.h"

namespace kestrune::platform {

struct RestartManagerApi {
    DWORD(WINAPI* start_session)(DWORD* session, DWORD flags, WCHAR* session_key) = nullptr;
    DWORD(WINAPI* register_resources)
    (DWORD session, UINT file_count, LPCWSTR* files, UINT application_count, RM_UNIQUE_PROCESS* applications,
     UINT service_count, LPCWSTR* services) = nullptr;
    DWORD(WINAPI* get_list)
    (DWORD session, UINT* needed, UINT* count, RM_PROCESS_INFO* processes, DWORD* reboot_reasons) = nullptr;
    DWORD(WINAPI* end_session)(DWORD session) = nullptr;
};

// The functions of Rstrtmgr.dll, loaded on first use; nullptr when the library or one of the
// functions is missing.
const RestartManagerApi* restart_manager_api() noexcept;

// The processes that hold `path`, as one Restart Manager session with `api` reports them; empty on
// any failure. The session is ended on every way out once it was started.
std::vector<LockingProcess> query_locking_processes(const std::string& path, const RestartManagerApi* api) noexcept;

}  // namespace kestrune::platform
