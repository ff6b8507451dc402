# What `cmake --install <build> [--prefix <dir>]` puts in place, as a Linux application is installed:
#   bin/voxtil                                    the application
#   share/applications/voxtil.desktop             its launcher
#   share/icons/hicolor/scalable/apps/voxtil.svg  its icon, and a 256 px PNG for the fixed-size folder
#   lib/libvori.so, include/vori.h                vori's C interface, lib/pkgconfig/vori.pc
#   lib/lib{aurelon,vori,platform_*}.a            the speech library (static) and what it is made of,
#   include/aurelon/{aurelon,platform}/...        its headers, lib/pkgconfig/aurelon.pc
set(VOXTIL_SHARE ${PROJECT_SOURCE_DIR}/voxtil/share)
set(VOXTIL_PC_LIBDIR ${CMAKE_INSTALL_FULL_LIBDIR})
set(VOXTIL_PC_INCLUDEDIR ${CMAKE_INSTALL_FULL_INCLUDEDIR})

install(TARGETS voxtil RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The launcher starts the installed executable by its full path, with the environment the run
# script sets.
include(${PROJECT_SOURCE_DIR}/cmake/DesktopExec.cmake)
voxtil_desktop_exec(VOXTIL_DESKTOP_EXEC "${CMAKE_INSTALL_FULL_BINDIR}/voxtil")
configure_file(${VOXTIL_SHARE}/voxtil.desktop.in ${PROJECT_BINARY_DIR}/share/voxtil.desktop @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/share/voxtil.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

install(FILES ${VOXTIL_SHARE}/voxtil.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
# The PNG is drawn from the SVG at build time (GDK's SVG loader), so the two never differ.
pkg_check_modules(VOXTIL_PIXBUF REQUIRED IMPORTED_TARGET gdk-pixbuf-2.0)
add_executable(voxtil_render_icon ${VOXTIL_SHARE}/RenderIcon.c)
target_link_libraries(voxtil_render_icon PRIVATE PkgConfig::VOXTIL_PIXBUF)
set(VOXTIL_ICON_PNG ${PROJECT_BINARY_DIR}/share/voxtil-256.png)
add_custom_command(OUTPUT ${VOXTIL_ICON_PNG}
    COMMAND voxtil_render_icon ${VOXTIL_SHARE}/voxtil.svg ${VOXTIL_ICON_PNG} 256
    DEPENDS voxtil_render_icon ${VOXTIL_SHARE}/voxtil.svg
    COMMENT "Drawing the 256 px application icon"
    VERBATIM)
add_custom_target(voxtil_icons ALL DEPENDS ${VOXTIL_ICON_PNG})
install(FILES ${VOXTIL_ICON_PNG} DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/256x256/apps RENAME voxtil.png)

# vori: the shared library and its C header.
install(TARGETS vori_shared LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/vori/include/vori.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
configure_file(${VOXTIL_SHARE}/vori.pc.in ${PROJECT_BINARY_DIR}/share/vori.pc @ONLY)

# Aurelon: static archives and the headers they are used through, which include the platform's.
install(TARGETS aurelon vori platform_core platform_audio platform_coreml
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
foreach(tree aurelon platform)
    install(DIRECTORY ${PROJECT_SOURCE_DIR}/${tree} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/aurelon
        FILES_MATCHING PATTERN "*.h")
endforeach()
configure_file(${VOXTIL_SHARE}/aurelon.pc.in ${PROJECT_BINARY_DIR}/share/aurelon.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/share/vori.pc ${PROJECT_BINARY_DIR}/share/aurelon.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The launcher is checked as desktops read it, and an install into a scratch prefix is checked for
# every piece above.
if(VOXTIL_BUILD_TESTS)
    find_program(DESKTOP_FILE_VALIDATE desktop-file-validate REQUIRED)
    add_test(NAME voxtil_desktop_entry COMMAND ${DESKTOP_FILE_VALIDATE} ${PROJECT_BINARY_DIR}/share/voxtil.desktop)
    add_test(NAME voxtil_install
        COMMAND ${CMAKE_COMMAND} -DBUILD=${PROJECT_BINARY_DIR} -DVALIDATE=${DESKTOP_FILE_VALIDATE}
                -DCXX=${CMAKE_CXX_COMPILER} -P ${PROJECT_SOURCE_DIR}/cmake/CheckInstall.cmake)
    set_tests_properties(voxtil_install PROPERTIES TIMEOUT 600)
    find_program(GIO gio REQUIRED)
    add_test(NAME voxtil_desktop_exec
        COMMAND ${CMAKE_COMMAND} -DSOURCE=${PROJECT_SOURCE_DIR} -DWORK=${PROJECT_BINARY_DIR}/desktop-exec-check
                -DVALIDATE=${DESKTOP_FILE_VALIDATE} -DGIO=${GIO} -P ${PROJECT_SOURCE_DIR}/cmake/CheckDesktopExec.cmake)
endif()
