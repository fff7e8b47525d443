#pragma once

// The owner of a Win32 handle, shared by the *_win.cpp files: closes it on every way out. Windows only.

#include <windows.h>

#include <utility>

namespace kestrune::platform {

class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE handle) : _handle(handle) {}
    ~Handle() { reset(); }
    Handle(Handle&& other) noexcept : _handle(std::exchange(other._handle, INVALID_HANDLE_VALUE)) {}
    Handle& operator=(Handle&& other) noexcept {
        if (this != &other) {
            reset(std::exchange(other._handle, INVALID_HANDLE_VALUE));
        }
        return *this;
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;

    HANDLE get() const { return _handle; }
    // Calls answer "no handle" with either value, depending on the call.
    bool valid() const { return _handle != INVALID_HANDLE_VALUE && _handle != nullptr; }
    explicit operator bool() const { return valid(); }
    HANDLE release() { return std::exchange(_handle, INVALID_HANDLE_VALUE); }
    void reset(HANDLE handle = INVALID_HANDLE_VALUE) {
        if (valid()) {
            CloseHandle(_handle);
        }
        _handle = handle;
    }

private:
    HANDLE _handle = INVALID_HANDLE_VALUE;
};

}  // namespace kestrune::platform
