# Manual pages, the systemd user service, the documentation a Debian package
# carries, and the package itself.
#
# The package is CPack's DEB generator over the same install rules as
# `cmake --install`, so it holds exactly what an installation holds; its
# library dependencies are computed by dpkg-shlibdeps. scripts/package builds
# it as build/zorvane_<version>_<arch>.deb.

set(ZORVANE_MAINTAINER "Zorvane maintainers <maintainers@zorvane.example>")
set(generated ${CMAKE_BINARY_DIR}/package)

# The changelog's date in the form Debian's changelog wants (RFC 5322).
execute_process(COMMAND date -u -R -d "${ZORVANE_RELEASE_DATE} 00:00:00 UTC"
                OUTPUT_VARIABLE ZORVANE_RELEASE_DATE_RFC5322 OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)

# Compressed copies, as Debian keeps manual pages and changelogs: `gzip -n`
# leaves out the name and time, so the same input gives the same bytes.
set(compressed)
function(zorvane_gzip source name)
  set(out ${generated}/${name}.gz)
  add_custom_command(OUTPUT ${out}
                     COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" sh ${source} ${out}
                     DEPENDS ${source} VERBATIM)
  set(compressed ${compressed} ${out} PARENT_SCOPE)
endfunction()

set(man_pages zorvane-cli)
if(TARGET zorvane)
  list(APPEND man_pages zorvane)
endif()
foreach(page IN LISTS man_pages)
  configure_file(${CMAKE_SOURCE_DIR}/data/man/${page}.1.in ${generated}/${page}.1 @ONLY)
  zorvane_gzip(${generated}/${page}.1 ${page}.1)
  install(FILES ${generated}/${page}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
# zorvane-serve is described in zorvane-cli(1).
file(CREATE_LINK zorvane-cli.1.gz ${generated}/zorvane-serve.1.gz SYMBOLIC)
install(FILES ${generated}/zorvane-serve.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

configure_file(${CMAKE_SOURCE_DIR}/data/package/changelog.in ${generated}/changelog @ONLY)
zorvane_gzip(${generated}/changelog changelog)
zorvane_gzip(${ZORVANE_UI_LICENSES} interface-licenses.md)
install(FILES ${CMAKE_SOURCE_DIR}/data/package/copyright ${generated}/changelog.gz
              ${generated}/interface-licenses.md.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
add_custom_target(zorvane_docs ALL DEPENDS ${compressed})
# The interface's licences come from its build: that runs in its own target
# first, never twice at once.
add_dependencies(zorvane_docs zorvane_ui_dist)

# The user service runs the installed zorvane-cli, wherever the installation
# puts it: the unit is written when installing, with the prefix of that
# installation (/usr in the package, /usr/local by default otherwise).
install(CODE "
  set(ZORVANE_CLI_PATH \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/zorvane-cli\")
  configure_file(\"${CMAKE_SOURCE_DIR}/data/zorvane-watch.service.in\"
                 \"${generated}/zorvane-watch.service\" @ONLY)")
install(FILES ${generated}/zorvane-watch.service DESTINATION lib/systemd/user)

# The Debian package. Installing (and so packaging) builds nothing: the
# programs are built first (scripts/package builds only what is installed,
# not the tests).
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY TRUE)
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${ZORVANE_MAINTAINER}")
# Installing with DESTDIR keeps CMAKE_INSTALL_PREFIX at /usr while the
# package's files are staged, so the user service names /usr/bin/zorvane-cli.
set(CPACK_SET_DESTDIR ON)
set(CPACK_INSTALL_PREFIX /usr)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the programs start or the window needs beyond its libraries:
# xdg-open for links and folders, fonts for the Chinese interface and its
# emoji labels, and Mesa's drivers, without which WebKit's web process ends.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS
    "xdg-utils, fonts-noto-cjk | fonts-wqy-microhei, fonts-noto-color-emoji, libgl1-mesa-dri")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local, offline version history of folders")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Zorvane keeps the whole version history of a folder inside the folder
itself, in a hidden .zorvane directory (a SQLite database and
zstd-compressed contents named by their SHA-256). It takes snapshots when
files have settled, by hand, from the tray or with a global hotkey, and lets
you browse, compare, preview, search and roll back any version of any file.
Nothing leaves the computer: no server, no account, no network.
.
The package holds the desktop program zorvane (a GTK and WebKitGTK window
with a Simplified Chinese interface), zorvane-cli for scripts, terminals and
browsers (zorvane-cli serve), and the systemd user service zorvane-watch
that takes automatic snapshots without a desktop.")
include(CPack)
