# Debian package: `cmake --build build --target package` (or `make package`).
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ttsprobe)
set(CPACK_PACKAGE_VENDOR "ttsprobe developers")
set(CPACK_PACKAGE_CONTACT "ttsprobe developers <ttsprobe@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "desktop test tool for a text-to-speech client library")
set(CPACK_PACKAGE_DESCRIPTION
  "One window: pick one of five Chinese speakers, edit a text, convert it to a\nWAV file through the speech client library and play it back. Ships a\nstand-in client library that synthesizes Mandarin locally.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Found at run time, not through the linker: the voice data, a font that
# holds the Chinese texts, and the desktop's sound theme for the fallback.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "espeak-ng-data, fonts-wqy-microhei | fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "sound-theme-freedesktop, pulseaudio | pipewire-pulse")
# The stand-in library lives in a private directory and is found through the
# program's RUNPATH.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  "${CMAKE_BINARY_DIR}/lib")
include(CPack)
