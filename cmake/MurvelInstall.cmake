# `cmake --install` and the Debian package: the program, its icon, its desktop entry and the
# IBus component, the last two naming the program where it is installed. Both are written at
# install time, so `cmake --install build --prefix ~/.local` names ~/.local/bin/murvel.
include(GNUInstallDirs)

# ibus-daemon reads components from this folder only (or from IBUS_COMPONENT_PATH, which a
# desktop session does not set). Empty: this folder for the prefixes /usr and /usr/local,
# else <prefix>/share/ibus/component with a word on what to do.
set(MURVEL_IBUS_COMPONENT_DIR "" CACHE PATH "Where `cmake --install` writes the IBus component (empty: chosen by prefix)")

configure_file(${CMAKE_SOURCE_DIR}/cmake/InstallDesktop.cmake.in ${CMAKE_BINARY_DIR}/InstallDesktop.cmake @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/cmake/InstallCheck.cmake.in ${CMAKE_BINARY_DIR}/InstallCheck.cmake @ONLY)

# First, so that a prefix the user cannot write stops at once with what to do.
install(SCRIPT ${CMAKE_BINARY_DIR}/InstallCheck.cmake)
install(TARGETS murvel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/data/icons/murvel.svg
  DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
install(SCRIPT ${CMAKE_BINARY_DIR}/InstallDesktop.cmake)

# The Debian package (cpack -G DEB in a Release build folder, or `cmake --build build
# --target package`): the same files under /usr. Its library dependencies come from
# dpkg-shlibdeps; the rest are the programs and data the agent talks to or reads at run time.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME murvel)
set(CPACK_PACKAGE_VENDOR Murvel)
set(CPACK_PACKAGE_CONTACT "Murvel <murvel@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "On-device inline autocomplete for every text field")
set(CPACK_PACKAGE_DESCRIPTION "An IBus input method that shows a small local language model's continuation
as grey text at the caret: Tab takes the next word, the key above Tab all of it,
Escape dismisses it. Nothing leaves the machine.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What the agent needs beside the libraries it links: the input-method daemon and its GTK
# modules, the accessibility bus, Qt's X11 and Wayland platform plugins, the recogniser's
# English data, a keyring for the personal store's key and the session bus.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
  "ibus, ibus-gtk3, ibus-gtk4, at-spi2-core, qt6-qpa-plugins, tesseract-ocr-eng, gnome-keyring, dbus")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
include(CPack)
