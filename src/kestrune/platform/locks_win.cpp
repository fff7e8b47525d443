#include "platform/locks.h"

#include <windows.h>

#include <vector>

#include "platform/locks_win.h"
#include "platform/win32_win.h"

namespace kestrune::platform {

bool probe_file_locked(const std::string& path) noexcept {
    try {
        // No sharing at all: any handle another process holds on the file, whatever it shares,
        // makes this open fail. Read access is enough, so a read-only file still counts as free.
        HANDLE handle = CreateFileW(system_path(path).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
        if (handle == INVALID_HANDLE_VALUE) {
            const DWORD error = GetLastError();
            return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION;
        }
        CloseHandle(handle);
        return false;
    } catch (...) {
        return false;  // the probe answers neutrally, whatever went wrong
    }
}

namespace {

// GetProcAddress answers a generic function pointer; the cast through void (*)() says that the
// real signature is known from the library's documentation.
template <typename Function>
void load(HMODULE library, const char* name, Function& function) {
    function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(GetProcAddress(library, name)));
}

}  // namespace

const RestartManagerApi* restart_manager_api() noexcept {
    // Loaded once and kept: the library stays mapped for the life of the process.
    static const RestartManagerApi* const api = []() -> const RestartManagerApi* {
        HMODULE library = LoadLibraryW(L"Rstrtmgr.dll");
        if (library == nullptr) {
            return nullptr;
        }
        static RestartManagerApi loaded;
        load(library, "RmStartSession", loaded.start_session);
        load(library, "RmRegisterResources", loaded.register_resources);
        load(library, "RmGetList", loaded.get_list);
        load(library, "RmEndSession", loaded.end_session);
        if (!loaded.start_session || !loaded.register_resources || !loaded.get_list || !loaded.end_session) {
            return nullptr;
        }
        return &loaded;
    }();
    return api;
}

namespace {

// Ends the session on every way out of the query.
class Session {
public:
    Session(const RestartManagerApi& api, DWORD handle) : _api(api), _handle(handle) {}
    ~Session() { _api.end_session(_handle); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    DWORD handle() const { return _handle; }

private:
    const RestartManagerApi& _api;
    DWORD _handle;
};

std::vector<LockingProcess> ask(const std::wstring& file, const RestartManagerApi& api) {
    DWORD handle = 0;
    WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
    if (api.start_session(&handle, 0, key) != ERROR_SUCCESS) {
        return {};  // no session to end
    }
    Session session(api, handle);
    LPCWSTR files[] = {file.c_str()};
    if (api.register_resources(session.handle(), 1, files, 0, nullptr, 0, nullptr) != ERROR_SUCCESS) {
        return {};
    }
    UINT needed = 0;
    UINT count = 0;
    DWORD reasons = 0;
    DWORD result = api.get_list(session.handle(), &needed, &count, nullptr, &reasons);
    if ((result != ERROR_SUCCESS && result != ERROR_MORE_DATA) || needed == 0) {
        return {};
    }
    std::vector<RM_PROCESS_INFO> processes(needed);
    count = needed;
    // One more call only: a list that grew in between (ERROR_MORE_DATA again) counts as no answer.
    if (api.get_list(session.handle(), &needed, &count, processes.data(), &reasons) != ERROR_SUCCESS) {
        return {};
    }
    std::vector<LockingProcess> holders;
    for (UINT i = 0; i < count && i < processes.size(); ++i) {
        const RM_PROCESS_INFO& info = processes[i];
        const std::uint32_t pid = info.Process.dwProcessId;
        const std::wstring_view name(info.strAppName, wcsnlen(info.strAppName, CCH_RM_MAX_APP_NAME + 1));
        holders.push_back({pid, name.empty() ? "Prozess " + std::to_string(pid) : to_utf8(name)});
    }
    return holders;
}

}  // namespace

std::vector<LockingProcess> query_locking_processes(const std::string& path, const RestartManagerApi* api) noexcept {
    if (api == nullptr || !api->start_session || !api->register_resources || !api->get_list || !api->end_session) {
        return {};
    }
    try {
        return ask(to_wide(path), *api);
    } catch (...) {
        return {};  // the query answers neutrally, whatever went wrong
    }
}

std::vector<LockingProcess> query_locking_processes(const std::string& path) noexcept {
    return query_locking_processes(path, restart_manager_api());
}

}  // namespace kestrune::platform
