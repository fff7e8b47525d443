#pragma once

// Values in the current user's part of the Windows registry (HKEY_CURRENT_USER), OS-neutral.
// registry_win.cpp implements it; registry_posix.cpp answers for systems without a registry.
// Key paths, names and data are UTF-8.

#include <string>

namespace kestrune::platform {

// Sets the text value (REG_SZ), creating the key when it is missing. Throws OsError; on other
// systems OsError(ENOSYS).
void set_user_registry_text(const std::string& key, const std::string& name, const std::string& data);

// Deletes the value. Throws OsError, also when the key or the value does not exist; on other
// systems OsError(ENOSYS).
void remove_user_registry_value(const std::string& key, const std::string& name);

}  // namespace kestrune::platform
