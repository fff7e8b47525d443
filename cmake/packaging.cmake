# What `cmake --install` lays out, and the Debian package CPack makes of it (`cpack -G DEB`).
#
# The program finds version.txt beside its own file (with links resolved), so the two are always
# installed side by side: on Windows in the installation folder itself (the installer copies the
# whole tree, installer/kestrune.iss), on Linux in a folder of the program's own, lib/kestrune,
# with links in bin/ for the search path. The desktop entry names the program's real file, the
# path the program itself writes into its autostart entry.

if(WIN32)
    set(KESTRUNE_PROGRAM_DIR .)
else()
    set(KESTRUNE_PROGRAM_DIR lib/kestrune)
endif()

install(TARGETS kestrune-cli RUNTIME DESTINATION ${KESTRUNE_PROGRAM_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/version.txt DESTINATION ${KESTRUNE_PROGRAM_DIR})
if(TARGET kestrune)
    install(TARGETS kestrune RUNTIME DESTINATION ${KESTRUNE_PROGRAM_DIR})
endif()

if(WIN32)
    return()
endif()

install(CODE [[
    file(MAKE_DIRECTORY "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin")
    foreach(program IN ITEMS kestrune kestrune-cli)
        if(EXISTS "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/lib/kestrune/${program}")
            file(CREATE_LINK "../lib/kestrune/${program}" "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/bin/${program}" SYMBOLIC)
        endif()
    endforeach()
]])

if(TARGET kestrune)
    # The menu entry. The program's path is fixed when the tree is configured: configure with the
    # prefix the files will live under (the package script uses /usr).
    set(KESTRUNE_PROGRAM_PATH "${CMAKE_INSTALL_PREFIX}/${KESTRUNE_PROGRAM_DIR}/kestrune")
    configure_file(${PROJECT_SOURCE_DIR}/packaging/kestrune.desktop.in ${PROJECT_BINARY_DIR}/kestrune.desktop @ONLY)
    install(FILES ${PROJECT_BINARY_DIR}/kestrune.desktop DESTINATION share/applications)

    # The icon in the usual hicolor sizes, drawn by the program's own drawing code at build time.
    set(KESTRUNE_ICON_SIZES 16 22 24 32 48 64 128 256 512)
    set(KESTRUNE_ICON_DIR ${PROJECT_BINARY_DIR}/icons/hicolor)
    set(KESTRUNE_ICON_FILES)
    foreach(size IN LISTS KESTRUNE_ICON_SIZES)
        list(APPEND KESTRUNE_ICON_FILES ${KESTRUNE_ICON_DIR}/${size}x${size}/apps/kestrune.png)
    endforeach()
    add_custom_command(
        OUTPUT ${KESTRUNE_ICON_FILES}
        COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen
                $<TARGET_FILE:kestrune-render-icons> ${KESTRUNE_ICON_DIR} ${KESTRUNE_ICON_SIZES}
        DEPENDS kestrune-render-icons
        COMMENT "Drawing the application icon"
        VERBATIM)
    add_custom_target(kestrune_icons ALL DEPENDS ${KESTRUNE_ICON_FILES})
    install(DIRECTORY ${KESTRUNE_ICON_DIR} DESTINATION share/icons)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VENDOR Ostrivel)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Ordner und NAS-Ziele im Hintergrund synchronisieren")
set(CPACK_PACKAGE_DESCRIPTION
    "Kestrune hält Ordner oder einzelne Dateien zwischen einer Quelle und einem Ziel synchron, etwa einem lokalen Ordner und einer NAS-Freigabe. Es lebt im Infobereich; kestrune-cli führt eine Aufgabe ohne Fenster aus.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # kestrune_{version}_{architecture}.deb
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Ostrivel <kestrune@kestrune.example>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Qt's German texts for its own dialogs; the program runs with the English ones without them.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS qt6-translations-l10n)
include(CPack)
