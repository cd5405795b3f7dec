# Debian package: `cmake --build build --target package` (or `make package`).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ttsprobe)
set(CPACK_PACKAGE_VENDOR "ttsprobe developers")
set(TTSPROBE_MAINTAINER "ttsprobe developers <ttsprobe@example.org>")
set(CPACK_PACKAGE_CONTACT "${TTSPROBE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop test tool for a text-to-speech client library")
set(CPACK_PACKAGE_DESCRIPTION
  "One window: pick one of five Chinese speakers, edit a text, convert it to a\nWAV file through the speech client library and play it back. Ships a\nstand-in client library that synthesizes Mandarin locally.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Found at run time, not through the linker: the voice data, a font that
# holds the Chinese texts, the desktop's sound theme for the fallback, and
# Qt's platform for Wayland desktops.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "espeak-ng-data, fonts-wqy-microhei | fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "sound-theme-freedesktop, pulseaudio | pipewire-pulse, qt6-wayland")
# The stand-in library lives in a private directory and is found through the
# program's RUNPATH.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  "${CMAKE_BINARY_DIR}/lib")

# What every Debian package carries and `cmake --install` has no need of:
# the copyright file and the changelog, both in /usr/share/doc/ttsprobe.
# Manual pages are installed as they are written and compressed here, as
# Debian wants them. A script run on the staged tree, just before it is
# packed, does both.
set(TTSPROBE_PACKAGE_DIR ${CMAKE_BINARY_DIR}/package)
file(WRITE ${TTSPROBE_PACKAGE_DIR}/copyright
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: ttsprobe
Upstream-Contact: ${TTSPROBE_MAINTAINER}

Files: *
Copyright: 2026 ttsprobe developers
License: LicenseRef-proprietary
 All rights reserved by the ttsprobe developers. No licence to copy,
 modify or distribute this software is granted.

Files: usr/share/metainfo/org.ttsprobe.ttsprobe.metainfo.xml
Copyright: 2026 ttsprobe developers
License: CC0-1.0
 On Debian systems, the full text of the CC0 1.0 Universal licence is in
 /usr/share/common-licenses/CC0-1.0.
")
file(WRITE ${TTSPROBE_PACKAGE_DIR}/changelog
"ttsprobe (${PROJECT_VERSION}) unstable; urgency=medium

  * Desktop test tool for a text-to-speech client library, with a stand-in
    client library and the command-line tools.

 -- ${TTSPROBE_MAINTAINER}  Wed, 16 Dec 2026 00:00:00 +0000
")
file(WRITE ${TTSPROBE_PACKAGE_DIR}/prebuild.cmake [=[
# Runs in cpack on the staged tree, before it is packed.
set(stage "${CPACK_TEMPORARY_DIRECTORY}")
set(doc "${stage}/usr/share/doc/ttsprobe")
file(MAKE_DIRECTORY "${doc}")
file(COPY "${CPACK_TTSPROBE_PACKAGE_DIR}/copyright" DESTINATION "${doc}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(GLOB_RECURSE pages "${stage}/usr/share/man/*")
list(FILTER pages EXCLUDE REGEX "\\.gz$")
foreach(plain IN LISTS pages ITEMS "${CPACK_TTSPROBE_PACKAGE_DIR}/changelog")
  if(plain MATCHES "/changelog$")
    set(packed "${doc}/changelog.gz")
  else()
    set(packed "${plain}.gz")
  endif()
  execute_process(COMMAND gzip -9nc "${plain}" OUTPUT_FILE "${packed}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${plain}: ${failed}")
  endif()
  file(CHMOD "${packed}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  if(NOT plain MATCHES "/changelog$")
    file(REMOVE "${plain}")
  endif()
endforeach()
]=])
set(CPACK_PRE_BUILD_SCRIPTS ${TTSPROBE_PACKAGE_DIR}/prebuild.cmake)
set(CPACK_TTSPROBE_PACKAGE_DIR ${TTSPROBE_PACKAGE_DIR})
include(CPack)
