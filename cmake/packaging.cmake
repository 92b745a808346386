# Packages: a Debian package (cpack -G DEB) and an RPM (cpack -G RPM), both
# installing under /usr, a binary archive (TGZ, or ZIP for Windows) and the
# source tarball (cpack --config CPackSourceConfig.cmake -G TGZ).
set(BREVLIN_MAINTAINER "brevlin developers <brevlin@example.org>" CACHE STRING
  "Maintainer of the Debian package and packager of the RPM; packagers set their own")

set(CPACK_PACKAGE_NAME brevlin)
set(CPACK_PACKAGE_VENDOR "the brevlin developers")
set(CPACK_PACKAGE_HOMEPAGE_URL "${PROJECT_HOMEPAGE_URL}")
set(CPACK_PACKAGE_CONTACT "${BREVLIN_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "convert XV thumbnail pictures to PPM images")
set(CPACK_PACKAGE_DESCRIPTION "brevlin reads an XV thumbnail picture, one of the P7 332 files that XV
keeps in its .xvpics directories, from a named file or standard input and
writes it as a raw PPM image on standard output. It converts one row at a
time, so its memory stays the same however tall the picture, and it reports
every defect of the header with a message of its own. xvpics-to-png, beside
it, turns whole .xvpics directories, or every one in a tree, into PNG
images with the same pixels.")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
set(CPACK_RESOURCE_FILE_README "${PROJECT_SOURCE_DIR}/README.md")
set(CPACK_STRIP_FILES ON)
# A toolchain for another C library names its archives apart:
# brevlin-1.0.0-Linux-x86_64-musl.tar.gz.
if(BREVLIN_C_LIBRARY)
  set(CPACK_SYSTEM_NAME ${CMAKE_SYSTEM_NAME}-${CMAKE_SYSTEM_PROCESSOR}-${BREVLIN_C_LIBRARY})
endif()
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
if(WIN32)
  set(CPACK_GENERATOR ZIP)
else()
  set(CPACK_GENERATOR TGZ)
endif()

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries (libdeflate, for xvpics-to-png) by dpkg-shlibdeps.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)

# The RPM as Fedora names and describes a package: release 1, MIT, the
# packager's name, and only its own directories in its file list.
set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE MIT)
set(CPACK_RPM_PACKAGE_GROUP "Applications/Multimedia")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${CPACK_PACKAGE_DESCRIPTION}")
set(CPACK_RPM_PACKAGE_SUMMARY "Convert XV thumbnail pictures to PPM images")
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION
  /usr/${CMAKE_INSTALL_MANDIR} /usr/${CMAKE_INSTALL_MANDIR}/man1)
# The same bytes from the same sources and SOURCE_DATE_EPOCH, wherever and
# on whichever host they are built.
set(CPACK_RPM_SPEC_MORE_DEFINE "%define packager ${BREVLIN_MAINTAINER}
%define _buildhost reproducible
%define use_source_date_epoch_as_buildtime 1
%define clamp_mtime_to_source_date_epoch 1
%define _build_id_links none")

# The source tarball: what builds and tests the project, and nothing else,
# whatever else stands in the source tree (a build tree of any name, a
# packager's obj-* directory): the project's own top-level entries, judged
# when cpack runs (cmake/source-package.cmake), and within them no editor's
# or tool's leftovers.
set(CPACK_SOURCE_GENERATOR TGZ)
set(CPACK_SOURCE_PACKAGE_FILE_NAME "brevlin-${PROJECT_VERSION}")
set(CPACK_BREVLIN_SOURCE_ROOT "${PROJECT_SOURCE_DIR}")
set(CPACK_BREVLIN_SOURCE_ENTRIES CMakeLists.txt CMakePresets.json ChangeLog HACKING.md INSTALL.md LICENSE README.md
  batch bench cmake converter docs examples fuzz man packaging support tests)
set(CPACK_PROJECT_CONFIG_FILE "${PROJECT_SOURCE_DIR}/cmake/source-package.cmake")
set(CPACK_SOURCE_IGNORE_FILES
  "/\\.(vscode|idea)/"
  "/__pycache__/"
  "~$"
  "\\.sw[a-p]$"
  "/#[^/]*#$"
  "/\\.#")

# The same bytes from the same sources and SOURCE_DATE_EPOCH, whatever the
# file system and the umask: modes fixed before packing, order and sizes
# after.
set(CPACK_PRE_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package-modes.cmake")
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/package-order.cmake")

set(CPACK_VERBATIM_VARIABLES ON)
include(CPack)
