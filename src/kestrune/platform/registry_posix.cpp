#include "platform/registry.h"

#include <cerrno>

#include "platform/os_error.h"

namespace kestrune::platform {

// There is no registry here: callers that ask anyway learn so.

void set_user_registry_text(const std::string& key, const std::string& name, const std::string&) {
    throw OsError(ENOSYS, 0, key, name);
}

void remove_user_registry_value(const std::string& key, const std::string& name) {
    throw OsError(ENOSYS, 0, key, name);
}

}  // namespace kestrune::platform
