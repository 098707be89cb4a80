# Installation layout (`cmake --install`) and the Linux packages (CPack): a
# Debian package and a .tar.gz.
#
# Orvel_Updater treats the directory that holds it as its installation: it
# writes configs/, logs/, .staging/, the modules and README.txt beside itself.
# It therefore gets a directory of its own, ORVEL_INSTALL_UPDATER_DIR, never a
# shared bin/. orvel_publish is an ordinary program in CMAKE_INSTALL_BINDIR.
# Relative destinations lie below the install prefix, so
# `cmake --install BUILD --prefix DIR` stages the whole tree below DIR.
#
# The packages are made from a tree configured with -DCMAKE_INSTALL_PREFIX=/
# (scripts/package.sh linux does so). GNUInstallDirs then puts programs into
# usr/bin, and the packages hold
#   /opt/orvel/Orvel_Updater                  the updater; /opt/orvel is its installation
#   /usr/bin/orvel_publish                    the release publisher
#   /lib/systemd/system/orvel-updater.service one unattended run
#   /lib/systemd/system/orvel-updater.timer   starts it daily
#   /usr/share/doc/orvel-updater/README       where everything is, how to run it
include(GNUInstallDirs)

if(WIN32)
  set(orvel_default_updater_dir "${CMAKE_INSTALL_BINDIR}")
else()
  set(orvel_default_updater_dir "opt/orvel")
endif()
set(ORVEL_INSTALL_UPDATER_DIR "${orvel_default_updater_dir}" CACHE STRING
    "Directory of Orvel_Updater, which is also its installation root (relative: below the install prefix)")

if(WIN32)
  # The Windows release is a zip made by scripts/package.sh windows.
  return()
endif()

set(ORVEL_INSTALL_SYSTEMD_UNIT_DIR "lib/systemd/system" CACHE STRING
    "Directory of the systemd units (relative: below the install prefix)")
set(ORVEL_PACKAGE_MAINTAINER "Orvel release engineering <releases@orvel.example>" CACHE STRING
    "Maintainer named in the Debian package")

# The units name the updater by its absolute path, as configured: a --prefix
# given at install time only stages the tree.
cmake_path(ABSOLUTE_PATH ORVEL_INSTALL_UPDATER_DIR BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
           OUTPUT_VARIABLE ORVEL_UPDATER_INSTALL_ROOT)
string(REGEX REPLACE "(.)/+$" "\\1" ORVEL_UPDATER_INSTALL_ROOT "${ORVEL_UPDATER_INSTALL_ROOT}")
set(ORVEL_PACKAGE_DOC_DIR "${CMAKE_INSTALL_FULL_DATAROOTDIR}/doc/orvel-updater")
foreach(unit orvel-updater.service orvel-updater.timer)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/linux/${unit}.in ${PROJECT_BINARY_DIR}/packaging/${unit} @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/packaging/${unit} DESTINATION ${ORVEL_INSTALL_SYSTEMD_UNIT_DIR})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/packaging/linux/README DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/orvel-updater)

set(CPACK_PACKAGE_NAME "orvel-updater")
set(CPACK_PACKAGE_VENDOR "Orvel")
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_CONTACT "${ORVEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "unattended updater of an Orvel installation's modules")
set(CPACK_PACKAGE_DESCRIPTION
    "Orvel_Updater keeps the application modules of one installation (Orvel_Node,
Orvel_Server) at the versions its configuration asks for. Each run fetches the
package index over HTTPS, downloads and verifies every module that is behind,
and swaps it into place through a crash-safe transaction, so no module is ever
left half installed. A systemd timer runs it daily.

The package also holds orvel_publish, which turns module directories into a
release tree for the update server.")
set(CPACK_GENERATOR "DEB;TGZ")
# The packages mirror the configured layout; for the Debian package that must
# be the system's (checked below).
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)

# The .tar.gz is named like the Windows zip, by the platform the program
# reports (linux_x64 on x86-64).
string(TOLOWER "${CMAKE_SYSTEM_PROCESSOR}" orvel_processor)
if(orvel_processor MATCHES "^(x86_64|amd64)$")
  set(orvel_processor "x64")
elseif(orvel_processor MATCHES "^(aarch64|arm64)$")
  set(orvel_processor "arm64")
endif()
set(CPACK_PACKAGE_FILE_NAME "${CPACK_PACKAGE_NAME}-${PROJECT_VERSION}-linux_${orvel_processor}")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # orvel-updater_VERSION_ARCH.deb
set(CPACK_DEBIAN_PACKAGE_SECTION "admin")
set(CPACK_DEBIAN_PACKAGE_PRIORITY "optional")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://docs.orvel.example/updater")
# Run-time libraries as dpkg-shlibdeps finds them in the programs; the system's
# certificate store is what the default HTTPS trust is built on.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ca-certificates")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${PROJECT_SOURCE_DIR}/packaging/linux/debian/postinst
    ${PROJECT_SOURCE_DIR}/packaging/linux/debian/prerm
    ${PROJECT_SOURCE_DIR}/packaging/linux/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

# The maintainer scripts enable the timer through deb-systemd-helper, which
# finds units only in the system's directories, and the units name the
# configured path of the updater: a Debian package from any other layout
# would install a timer that cannot start.
set(CPACK_ORVEL_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_ORVEL_SYSTEMD_UNIT_DIR "${ORVEL_INSTALL_SYSTEMD_UNIT_DIR}")
file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/packaging/cpack_project_config.cmake CONTENT [[
if(CPACK_GENERATOR STREQUAL "DEB" AND NOT (CPACK_ORVEL_INSTALL_PREFIX STREQUAL "/"
                                         AND CPACK_ORVEL_SYSTEMD_UNIT_DIR STREQUAL "lib/systemd/system"))
  message(FATAL_ERROR "The Debian package needs the system layout: configure with -DCMAKE_INSTALL_PREFIX=/ "
    "and the default ORVEL_INSTALL_SYSTEMD_UNIT_DIR (scripts/package.sh linux does so); "
    "this tree has prefix '${CPACK_ORVEL_INSTALL_PREFIX}', units in '${CPACK_ORVEL_SYSTEMD_UNIT_DIR}'.")
endif()
]] @ONLY)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/packaging/cpack_project_config.cmake)

include(CPack)
