# What `cmake --install` puts where, and the packages CPack makes from it: a Debian package
# (the `release` workflow) and a zip for Windows (the `windows` workflow).

include(GNUInstallDirs)

set(CPACK_PACKAGE_NAME prefixed-replace)
set(CPACK_PACKAGE_VENDOR "the prefixed-replace developers")
set(CPACK_PACKAGE_CONTACT "the prefixed-replace developers <prefixed-replace@example.org>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "replace text inside the length-prefixed strings of binary files")
# Debian shows the description as it is, lines of at most 80 characters.
set(CPACK_PACKAGE_DESCRIPTION
    "Many programs store text in their data files as length-prefixed strings:
a two-byte big-endian count, then that many bytes of text. prefixed-replace
asks for a text and its replacement, then rewrites every file named on the
command line: each occurrence that begins such a string is replaced and its
count corrected. A file is rewritten whole or not at all.")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
# The installed program without its debug information (`cmake --install --strip` does the same).
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # The zip: the program, the README and the licence side by side.
  install(TARGETS prefixed-replace RUNTIME DESTINATION .)
  install(FILES README.md DESTINATION .)
  install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME prefixed-replace-${PROJECT_VERSION}-windows-x86_64)
else()
  # Folders 0755 whatever the umask of the build.
  set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
      OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  install(TARGETS prefixed-replace RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  # The manual and the changelog compressed as Debian wants them: gzip -9n keeps no name and no
  # time, so every build makes the same bytes.
  find_program(GZIP_EXECUTABLE gzip REQUIRED)
  set(compressed "")
  foreach(source docs/prefixed-replace.1 packaging/changelog)
    get_filename_component(name ${source} NAME)
    add_custom_command(
      OUTPUT ${CMAKE_BINARY_DIR}/${name}.gz
      COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/${source} ${CMAKE_BINARY_DIR}/${name}
      COMMAND ${GZIP_EXECUTABLE} -9nf ${CMAKE_BINARY_DIR}/${name}
      DEPENDS ${PROJECT_SOURCE_DIR}/${source}
      VERBATIM)
    list(APPEND compressed ${CMAKE_BINARY_DIR}/${name}.gz)
  endforeach()
  add_custom_target(compressed_documents ALL DEPENDS ${compressed})
  install(FILES ${CMAKE_BINARY_DIR}/prefixed-replace.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${CMAKE_BINARY_DIR}/changelog.gz DESTINATION ${CMAKE_INSTALL_DOCDIR})

  # The licence in Debian's machine-readable copyright format: the text indented by one space,
  # an empty line as " .".
  file(READ ${PROJECT_SOURCE_DIR}/LICENSE licence)
  string(REGEX REPLACE "^MIT License\n\n[^\n]*\n\n" "" licence "${licence}")
  string(STRIP "${licence}" licence)
  string(REPLACE "\n\n" "\n.\n" licence "${licence}")
  string(REPLACE "\n" "\n " licence "${licence}")
  file(WRITE ${CMAKE_BINARY_DIR}/copyright
       "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
       "Upstream-Name: prefixed-replace\n"
       "\n"
       "Files: *\n"
       "Copyright: 2026 the prefixed-replace developers\n"
       "License: Expat\n"
       " ${licence}\n")
  install(FILES ${CMAKE_BINARY_DIR}/copyright DESTINATION ${CMAKE_INSTALL_DOCDIR})

  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SECTION utils)
  set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
  # The C and C++ libraries it links, found by dpkg-shlibdeps (package dpkg-dev).
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
endif()

include(CPack)
