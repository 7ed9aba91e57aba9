# Installing Orvane (cmake --install) and its Debian package (cpack -G DEB,
# through scripts/package.sh).
#
#   /usr/lib/orvane/orvane                 the program
#   /usr/lib/orvane/Plug-ins/bass*.so      the add-ons
#   /usr/lib/orvane/SHOUTcast/sc_serv      the local server launcher
#   /usr/lib/orvane/installed              marks the folder as installed: the
#                                          program keeps each user's files in
#                                          ~/.local/share/Orvane
#   /usr/bin/orvane                        a link to the program
#   /usr/share/applications, icons/hicolor, metainfo, man/man1, doc/orvane
#
# The add-ons install themselves (orvane_addon in the top CMakeLists.txt).
include(GNUInstallDirs)

set(ORVANE_INSTALL_DIR lib/orvane)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(ORVANE_DEB_VERSION ${PROJECT_VERSION}-1)

install(TARGETS orvane RUNTIME DESTINATION ${ORVANE_INSTALL_DIR})
install(TARGETS sc_serv RUNTIME DESTINATION ${ORVANE_INSTALL_DIR}/SHOUTcast)
install(FILES ${CMAKE_SOURCE_DIR}/data/installed DESTINATION ${ORVANE_INSTALL_DIR})

# /usr/bin/orvane -> ../lib/orvane/orvane (relative, so that it also works
# inside an unpacked package root).
set(generated ${CMAKE_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${generated})
file(CREATE_LINK ../${ORVANE_INSTALL_DIR}/orvane ${generated}/orvane SYMBOLIC)
install(FILES ${generated}/orvane DESTINATION ${CMAKE_INSTALL_BINDIR})

# Menu entry, icons, AppStream metadata.
install(FILES ${CMAKE_SOURCE_DIR}/data/org.orvane.Orvane.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
foreach(size ${ORVANE_ICON_SIZES})
  install(FILES ${ORVANE_ICON_DIR}/orvane-${size}.png
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps RENAME orvane.png)
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/data/icons/orvane.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
configure_file(${CMAKE_SOURCE_DIR}/data/org.orvane.Orvane.metainfo.xml ${generated}/org.orvane.Orvane.metainfo.xml @ONLY)
install(FILES ${generated}/org.orvane.Orvane.metainfo.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)

# Manual page and the package's documents, compressed as Debian wants them
# (gzip -9n: no name or time stamp inside, the same bytes every build).
configure_file(${CMAKE_SOURCE_DIR}/data/orvane.1 ${generated}/orvane.1 @ONLY)
configure_file(${CMAKE_SOURCE_DIR}/data/changelog.Debian ${generated}/changelog.Debian @ONLY)
find_program(GZIP_EXECUTABLE gzip REQUIRED)
add_custom_command(OUTPUT ${generated}/orvane.1.gz ${generated}/changelog.Debian.gz
  COMMAND ${GZIP_EXECUTABLE} -9nkf ${generated}/orvane.1 ${generated}/changelog.Debian
  DEPENDS ${generated}/orvane.1 ${generated}/changelog.Debian
  COMMENT "Compressing the manual page and the changelog")
add_custom_target(orvane_package_docs ALL DEPENDS ${generated}/orvane.1.gz ${generated}/changelog.Debian.gz)
install(FILES ${generated}/orvane.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${generated}/changelog.Debian.gz ${CMAKE_SOURCE_DIR}/data/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/orvane)

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME orvane)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "small internet radio station from audio files")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Orvane plays play lists of audio files and sends them out live: as a
streaming server of its own (WMA over HTTP, up to 10 listeners), and as a
source for a SHOUTcast or Icecast server through the LAME MP3 encoder, by
default to a local Icecast server that it starts itself. A play list editor
scans folders and reads and writes m3u files.
.
Add-ons decode FLAC, WavPack, Opus and MIDI files.")
set(CPACK_PACKAGE_CONTACT "The Orvane developers <orvane@example.org>")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "The Orvane developers <orvane@example.org>")
set(CPACK_DEBIAN_PACKAGE_SECTION sound)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
# The libraries (Qt 6, FFmpeg, libshout, curl, libebur128, TagLib, FLAC,
# WavPack, opusfile, FluidSynth, X11) come from dpkg-shlibdeps; the programs and data that the
# program runs with are named here.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "lame, icecast2, timgm6mb-soundfont | sf2-soundfont-gm, fonts-liberation2")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "qt6-wayland")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_SOURCE_GENERATOR "")
include(CPack)
