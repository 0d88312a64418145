# What `cmake --install` lays out, and the Debian package that `cpack -G DEB`
# makes of it (the `package` workflow preset runs both, see README.md).
#
# The program stands in a directory of its own, lib/package_copy: the tool's
# own bundle is the directory that holds its executable (links resolved),
# and that bundle's netinstaller_blob attribute is the installer data of a
# run without a third argument. In a shared bin/ the bundle would be bin/.
# bin/package_copy is a relative link to it, which changes nothing of that.

set(PACKAGE_COPY_PROGRAM_DIR lib/package_copy)
# Debian package names can't hold '_'.
set(PACKAGE_COPY_DEB_NAME package-copy)
set(PACKAGE_COPY_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/${PACKAGE_COPY_DEB_NAME})
set(packaging_build_dir ${CMAKE_CURRENT_BINARY_DIR}/packaging)
file(MAKE_DIRECTORY ${packaging_build_dir})

install(TARGETS package_copy RUNTIME DESTINATION ${PACKAGE_COPY_PROGRAM_DIR})
file(CREATE_LINK ../${PACKAGE_COPY_PROGRAM_DIR}/package_copy ${packaging_build_dir}/package_copy
     SYMBOLIC)
install(FILES ${packaging_build_dir}/package_copy DESTINATION ${CMAKE_INSTALL_BINDIR})

# The manual page and the changelog are installed compressed, as Debian
# wants them: gzip -9, without a name or time stamp (-n), so the package is
# the same from one build to the next.
find_program(GZIP_PROGRAM gzip REQUIRED)
function(package_copy_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND ${GZIP_PROGRAM} -9nc ${source} > ${output}
    DEPENDS ${source}
    COMMENT "Compressing ${source}")
endfunction()
package_copy_gzip(${PROJECT_SOURCE_DIR}/man/package_copy.1 ${packaging_build_dir}/package_copy.1.gz)
package_copy_gzip(${PROJECT_SOURCE_DIR}/packaging/changelog ${packaging_build_dir}/changelog.gz)
add_custom_target(package_copy_compressed_docs ALL
  DEPENDS ${packaging_build_dir}/package_copy.1.gz ${packaging_build_dir}/changelog.gz)

install(FILES ${packaging_build_dir}/package_copy.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${packaging_build_dir}/changelog.gz
        DESTINATION ${PACKAGE_COPY_DOC_DIR})

# The changelog's latest entry names the version being packaged.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^${PACKAGE_COPY_DEB_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog must begin with an entry for "
                      "${PACKAGE_COPY_DEB_NAME} (${PROJECT_VERSION}): ${changelog_head}")
endif()

set(PACKAGE_COPY_MAINTAINER "package_copy developers <package-copy@example.org>"
    CACHE STRING "The Maintainer field of the Debian package")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${PACKAGE_COPY_DEB_NAME})
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${PACKAGE_COPY_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "install a downloaded application bundle")
string(CONCAT CPACK_PACKAGE_DESCRIPTION
  "package_copy is the last step of a network installer. It clears a downloaded\n"
  "application bundle's quarantine mark, creates the destination's parent,\n"
  "replaces an installed copy only when it is the same application, copies the\n"
  "bundle with every piece of metadata (modes, owners, nanosecond times,\n"
  "extended attributes, POSIX ACLs, links as links) and tags the installed\n"
  "bundle with the installer's data. The outcome is told by the exit status.")

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies from the shared libraries the program links (libplist,
# libattr, the C and C++ runtimes), as dpkg-shlibdeps finds them.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

include(CPack)
