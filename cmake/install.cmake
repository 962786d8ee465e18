# Installing like any Linux desktop program: the programs, the schema the store is made from at the
# first start (in the user's data folder), the desktop file and the icon; and a Debian package of the
# same (cpack -G DEB in the build folder). The portable program folder of the build stays as it is.
include(GNUInstallDirs)
install(TARGETS vostrel-cli RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/db/schema.sql DESTINATION ${CMAKE_INSTALL_DATADIR}/vostrel)
if(VOSTREL_GUI)
    install(TARGETS vostrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    install(FILES ${CMAKE_SOURCE_DIR}/data/vostrel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
    install(FILES ${CMAKE_SOURCE_DIR}/data/icons/vostrel.svg
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
    foreach(size 16 24 32 48 64 128 256)
        install(FILES ${CMAKE_SOURCE_DIR}/data/icons/vostrel-${size}.png
                DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME vostrel.png)
    endforeach()
endif()

set(CPACK_PACKAGE_NAME vostrel)
set(CPACK_PACKAGE_VENDOR "Vostrel")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "File store over an ordinary mail account")
set(CPACK_PACKAGE_DESCRIPTION
    "Packs files and folders with 7-Zip into volumes, sends one mail per volume over SMTP and later finds, downloads and rebuilds them over IMAP.")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Vostrel developers <vostrel@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://localhost/vostrel")
# The Debian packages the programs need: Qt 6 widgets, SQLite, OpenSSL, ICU and ERFA (the lunar date),
# liblzma (自动 compression), zlib (compressed IMAP sessions), libcurl (the OAuth token endpoints),
# libsecret and GLib (the desktop keyring), the archiver, a font with the Chinese characters of the
# windows and Qt's own Chinese texts.
string(REGEX MATCH "^[0-9]+" VOSTREL_ICU_MAJOR "${ICU_VERSION}")
set(VOSTREL_DEB_DEPENDS "libsqlite3-0 (>= 3.35), libssl3, libicu${VOSTREL_ICU_MAJOR}, liberfa1, liblzma5, zlib1g, libcurl4, libsecret-1-0, libglib2.0-0, libisal2, p7zip-full")
if(VOSTREL_GUI)
    string(APPEND VOSTREL_DEB_DEPENDS ", libqt6core6 (>= 6.2), libqt6gui6 (>= 6.2), libqt6widgets6 (>= 6.2), libqt6dbus6 (>= 6.2)"
           ", fonts-wqy-microhei | fonts-noto-cjk, qt6-translations-l10n")
endif()
set(CPACK_DEBIAN_PACKAGE_DEPENDS "${VOSTREL_DEB_DEPENDS}")
include(CPack)
