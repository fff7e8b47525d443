/*
 * Writes and deletes values below HKEY_CURRENT_USER. Both functions open the key with no more than
 * the right to set values, do one operation, and let the Key object close the handle on return or
 * throw. The registry calls return their error code directly, so the status goes to
 * throw_windows_error without GetLastError.
 */
#include "platform/registry.h"

#include <windows.h>

#include "platform/os_error.h"
#include "platform/win32_win.h"

namespace kestrune::platform {
namespace {

// Owns one registry handle and closes it at the end of the scope. Copying is forbidden because two
// owners would close the same handle twice.
class Key {
public:
    Key() = default;
    ~Key() {
        if (_key != nullptr) {
            RegCloseKey(_key);
        }
    }
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    // Lets a system call fill in the handle. A handle already held would be overwritten without
    // being closed, so use this once per object.
    HKEY* out() { return &_key; }
    HKEY get() const { return _key; }

private:
    HKEY _key = nullptr;
};

}  // namespace

void set_user_registry_text(const std::string& key, const std::string& name, const std::string& data) {
    Key opened;
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, to_wide(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                     KEY_SET_VALUE, nullptr, opened.out(), nullptr);
    if (status != ERROR_SUCCESS) {
        throw_windows_error(static_cast<unsigned long>(status), key);
    }
    // The size below is in bytes: "abc" counts (3 + 1) * 2 = 8.
    const std::wstring text = to_wide(data);
    // REG_SZ data includes its terminating null character.
    status = RegSetValueExW(opened.get(), to_wide(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                            static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) {
        throw_windows_error(static_cast<unsigned long>(status), key, name);
    }
}

void remove_user_registry_value(const std::string& key, const std::string& name) {
    Key opened;
    // Opens without creating, so a missing key is an error and no empty key is left behind.
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, to_wide(key).c_str(), 0, KEY_SET_VALUE, opened.out());
    if (status != ERROR_SUCCESS) {
        throw_windows_error(static_cast<unsigned long>(status), key);
    }
    status = RegDeleteValueW(opened.get(), to_wide(name).c_str());
    if (status != ERROR_SUCCESS) {
        throw_windows_error(static_cast<unsigned long>(status), key, name);
    }
}

}  // namespace kestrune::platform
