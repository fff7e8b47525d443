# The host's nlohmann_json package for the Windows cross-build. Its headers are offered through a
# folder of their own, since /usr/include would put the host's C library before the Windows one.
include(/usr/share/cmake/nlohmann_json/nlohmann_jsonTargets.cmake)
set(_kestrune_json_include ${CMAKE_BINARY_DIR}/mingw-w64-include)
if(NOT EXISTS ${_kestrune_json_include}/nlohmann)
    file(MAKE_DIRECTORY ${_kestrune_json_include})
    file(CREATE_LINK /usr/include/nlohmann ${_kestrune_json_include}/nlohmann SYMBOLIC)
endif()
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${_kestrune_json_include})
unset(_kestrune_json_include)
