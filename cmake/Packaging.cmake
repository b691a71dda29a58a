# Debian packages, made with CPack in a tree configured for them:
#
#   cmake -S . -B build/deb -DBRIVANE_DEB=ON -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
#   cmake --build build/deb
#   (cd build/deb && cpack -G DEB)
#
# (README, "Packaging", adds Debian's hardening flags.) Three packages:
#   libbrivane<SOVERSION>  the shared library and its compiled catalogues
#   libbrivane-dev         headers, libbrivane.so, brivane.pc, the CMake
#                          package files and libbrivane(3)
#   brivane-tools          bvlogdecrypt and bvkeytool with their manual pages
# Their runtime dependencies come from dpkg-shlibdeps. BRIVANE_DEB installs
# under /usr, puts the catalogues under share/locale (Debian packages may
# not install into /usr/local, where the library's LANG_DIR lies), and adds
# each package's copyright and changelog and compressed manual pages.

set(BRIVANE_DEB_MAINTAINER "brivane developers <brivane@example.org>" CACHE STRING
  "Maintainer field of the Debian packages")
set(BRIVANE_LIB_PACKAGE libbrivane${PROJECT_VERSION_MAJOR})

set(CPACK_PACKAGE_NAME brivane)
set(CPACK_PACKAGE_VENDOR "the brivane developers")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${BRIVANE_DEB_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_GENERATOR DEB)
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL lib dev tools)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${BRIVANE_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)

set(CPACK_DEBIAN_LIB_PACKAGE_NAME ${BRIVANE_LIB_PACKAGE})
set(CPACK_DEBIAN_LIB_PACKAGE_SECTION libs)
# the ldconfig trigger of a package that installs a shared library
set(CPACK_DEBIAN_LIB_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_SOURCE_DIR}/cmake/deb/triggers)
set(CPACK_DEBIAN_LIB_DESCRIPTION "runtime library of the brivane SSH access gateway
The gateway's programs share this library: the configuration file and its
encrypted database password, the installation key record and the RSA
decryption of stored secrets, the database connection and settings
loaders, cluster replication, access rights and command guard rules, the
server and user directory, activity and authentication records, network
and SSH helpers, the diagnostic trace and the message catalogue.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libbrivane-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# the public headers include mysql.h and libssh2.h; brivane.pc requires both
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
  "${BRIVANE_LIB_PACKAGE} (= ${PROJECT_VERSION}), libmariadb-dev, libssh2-1-dev, pkg-config")
set(CPACK_DEBIAN_DEV_DESCRIPTION "development files of the brivane gateway runtime library
The C headers of libbrivane, the pkg-config file brivane.pc, the CMake
package (find_package(brivane), target brivane::brivane) and the manual
page libbrivane(3) for programs of the SSH access gateway.")

set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME brivane-tools)
set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_TOOLS_DESCRIPTION "commands of the brivane SSH access gateway
bvlogdecrypt decrypts a session log recorded by the gateway; bvkeytool
writes an installation's key record and key of the configuration values
and encrypts values for the configuration file and the database.")

if(BRIVANE_DEB)
  string(TIMESTAMP BRIVANE_DEB_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
  configure_file(cmake/deb/changelog.in ${CMAKE_BINARY_DIR}/deb/changelog @ONLY)
  add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/deb/changelog.gz
    COMMAND sh -c "gzip -9n < \"$1\" > \"$2\"" sh ${CMAKE_BINARY_DIR}/deb/changelog ${CMAKE_BINARY_DIR}/deb/changelog.gz
    DEPENDS ${CMAKE_BINARY_DIR}/deb/changelog
    VERBATIM)
  add_custom_target(deb-changelog ALL DEPENDS ${CMAKE_BINARY_DIR}/deb/changelog.gz)
  foreach(pair lib:${BRIVANE_LIB_PACKAGE} dev:libbrivane-dev tools:brivane-tools)
    string(REPLACE ":" ";" pair ${pair})
    list(GET pair 0 component)
    list(GET pair 1 package)
    install(FILES ${CMAKE_CURRENT_SOURCE_DIR}/cmake/deb/copyright ${CMAKE_BINARY_DIR}/deb/changelog.gz
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package} COMPONENT ${component})
  endforeach()
endif()

include(CPack)
