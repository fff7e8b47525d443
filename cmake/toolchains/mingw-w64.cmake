# Cross-build for 64-bit Windows with Debian's mingw-w64 (posix threads), tests run under Wine.
#   cmake -S . -B build-win -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mingw-w64.cmake \
#         -DKESTRUNE_BUILD_APP=OFF
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(KESTRUNE_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${KESTRUNE_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KESTRUNE_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KESTRUNE_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KESTRUNE_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static executables: Wine (and a user's machine) then needs none of the compiler's DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# nlohmann-json is header-only: the host's package serves, through a folder that holds only its
# headers (the host's /usr/include must not shadow the Windows C library).
set(nlohmann_json_DIR ${CMAKE_CURRENT_LIST_DIR}/mingw-w64/nlohmann_json CACHE PATH "")

# Debian ships no GoogleTest for Windows: tests/CMakeLists.txt builds it from these sources.
set(KESTRUNE_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "")

# Test programs run under wine64 in a prefix of the build's own, quietly. scripts/test.sh creates
# the prefix (wineboot -i) before the first ctest: a prefix's first start prints lines that test
# discovery would read as test names.
find_program(KESTRUNE_WINE NAMES wine64 PATHS /usr/lib/wine /usr/lib64/wine NO_CMAKE_FIND_ROOT_PATH)
if(KESTRUNE_WINE AND NOT DEFINED CACHE{KESTRUNE_WINEPREFIX})
    set(KESTRUNE_WINEPREFIX ${CMAKE_BINARY_DIR}/wine CACHE PATH "Wine prefix for the tests")
endif()
if(KESTRUNE_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR
        env WINEPREFIX=${KESTRUNE_WINEPREFIX} WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml= ${KESTRUNE_WINE})
endif()
