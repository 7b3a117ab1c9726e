# SPDX-License-Identifier: Apache-2.0
# Install rules and packages.
#
# Linux: `cmake --install` puts the headers, libKivAPI.so, the CMake package
# (find_package(KivAPI CONFIG) -> KivAPI::KivAPI), kivapi.pc, the tools,
# their man pages, the guide, the reference and the examples in place; CPack
# builds three Debian packages from the components runtime, development and
# tools.
# 32-bit Windows (MinGW build): CPack builds one zip for host developers.

# The library goes into the multiarch directory (lib/x86_64-linux-gnu on
# Debian), as the distribution's own libraries do; GNUInstallDirs would do
# so only for the prefix /usr.
if(NOT WIN32 AND CMAKE_LIBRARY_ARCHITECTURE AND NOT DEFINED CACHE{CMAKE_INSTALL_LIBDIR})
  set(CMAKE_INSTALL_LIBDIR lib/${CMAKE_LIBRARY_ARCHITECTURE} CACHE PATH "Object code libraries")
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KIVAPI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KivAPI)
# The packages' maintainer, in their control files and changelog.
if(CPACK_PACKAGE_CONTACT)
  set(KIVAPI_PACKAGE_CONTACT ${CPACK_PACKAGE_CONTACT})
else()
  set(KIVAPI_PACKAGE_CONTACT "KivAPI developers <kivapi@invalid>")
endif()
set(KIVAPI_DOC_DIR ${PROJECT_SOURCE_DIR}/doc)
set(KIVAPI_HEADERS ${PROJECT_SOURCE_DIR}/KivAPI/include/KivAPI.h ${PROJECT_SOURCE_DIR}/KivAPI/include/KivAPI.hpp)
set(KIVAPI_EXAMPLES ${PROJECT_SOURCE_DIR}/examples/list_and_read.c
  ${PROJECT_SOURCE_DIR}/examples/cxx_read.cpp)

# The guide with its diagrams, and the reference when Doxygen made one.
function(kivapi_install_docs destination component)
  install(FILES ${KIVAPI_DOC_DIR}/host-guide.md DESTINATION ${destination} COMPONENT ${component})
  install(DIRECTORY ${KIVAPI_DOC_DIR}/diagrams/ DESTINATION ${destination}/diagrams
    COMPONENT ${component} FILES_MATCHING PATTERN "*.svg")
  if(TARGET reference)
    install(DIRECTORY ${KIVAPI_REFERENCE_DIR}/html/ DESTINATION ${destination}/reference
      COMPONENT ${component})
  endif()
endfunction()

# Debian wants man pages and changelogs compressed, reproducibly (gzip -n).
function(kivapi_gzip source output)
  add_custom_command(OUTPUT ${output}
    COMMAND gzip -9 -n -c ${source} > ${output}
    DEPENDS ${source} VERBATIM)
endfunction()

# The build tree sees the header where it lies; an installed tree sees it in
# include/. A bare source path would keep the target from being exported.
set_property(TARGET KivAPI PROPERTY INTERFACE_INCLUDE_DIRECTORIES
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/KivAPI/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

function(kivapi_install_linux)
  # A soname lets the runtime package carry libKivAPI.so.0 alone and leaves the
  # unversioned link name to the development package.
  set_target_properties(KivAPI PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

  install(TARGETS KivAPI EXPORT KivAPITargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      COMPONENT runtime NAMELINK_COMPONENT development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${KIVAPI_HEADERS} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

  install(EXPORT KivAPITargets NAMESPACE KivAPI:: DESTINATION ${KIVAPI_CMAKE_DIR}
    COMPONENT development)
  configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KivAPIConfig.cmake.in
    ${PROJECT_BINARY_DIR}/KivAPIConfig.cmake INSTALL_DESTINATION ${KIVAPI_CMAKE_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/KivAPIConfigVersion.cmake
    COMPATIBILITY SameMajorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/KivAPIConfig.cmake ${PROJECT_BINARY_DIR}/KivAPIConfigVersion.cmake
    DESTINATION ${KIVAPI_CMAKE_DIR} COMPONENT development)

  # The prefix is known only at install time (--prefix, or CPack's /usr), so
  # the pkg-config file is written then, with absolute paths as pkg-config
  # users expect.
  set(pc_in ${CMAKE_CURRENT_LIST_DIR}/kivapi.pc.in)
  set(pc_out ${PROJECT_BINARY_DIR}/kivapi.pc.install)
  install(CODE "
    set(KIVAPI_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
    set(KIVAPI_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
    set(KIVAPI_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
    set(KIVAPI_PC_VERSION \"${PROJECT_VERSION}\")
    configure_file(\"${pc_in}\" \"${pc_out}\" @ONLY)" COMPONENT development)
  install(FILES ${pc_out} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig RENAME kivapi.pc
    COMPONENT development)

  set(gz ${PROJECT_BINARY_DIR}/gz)
  file(MAKE_DIRECTORY ${gz})
  set(gzipped)
  foreach(tool kivsim kivctl)
    if(TARGET ${tool})
      # Relative, so that a tree installed under any prefix finds its library.
      set_property(TARGET ${tool} PROPERTY INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
      install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
      kivapi_gzip(${KIVAPI_DOC_DIR}/man/${tool}.1 ${gz}/${tool}.1.gz)
      list(APPEND gzipped ${gz}/${tool}.1.gz)
      install(FILES ${gz}/${tool}.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tools)
    endif()
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/kiv.lua
    DESTINATION ${CMAKE_INSTALL_DATADIR}/kivapi/wireshark COMPONENT tools)

  # Each package's own documentation directory: the copyright, the
  # changelog, and for the development package the guide, the reference and
  # the examples.
  configure_file(${KIVAPI_DOC_DIR}/debian/changelog.in ${gz}/changelog @ONLY)
  kivapi_gzip(${gz}/changelog ${gz}/changelog.gz)
  list(APPEND gzipped ${gz}/changelog.gz)
  add_custom_target(kivapi_gzipped ALL DEPENDS ${gzipped})
  foreach(component_package runtime:libkivapi${PROJECT_VERSION_MAJOR} development:libkivapi-dev
          tools:kivapi-tools)
    string(REPLACE ":" ";" pair ${component_package})
    list(GET pair 0 component)
    list(GET pair 1 package)
    set(docdir ${CMAKE_INSTALL_DATAROOTDIR}/doc/${package})
    install(FILES ${KIVAPI_DOC_DIR}/debian/copyright ${gz}/changelog.gz DESTINATION ${docdir}
      COMPONENT ${component})
    # Lintian's own place for what a package knowingly does otherwise.
    install(FILES ${KIVAPI_DOC_DIR}/debian/lintian-overrides
      DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/lintian/overrides RENAME ${package}
      COMPONENT ${component})
  endforeach()
  set(devdoc ${CMAKE_INSTALL_DATAROOTDIR}/doc/libkivapi-dev)
  kivapi_install_docs(${devdoc} development)
  install(FILES ${KIVAPI_EXAMPLES} DESTINATION ${devdoc}/examples COMPONENT development)
endfunction()

# The licence texts of others' work in the Windows programs, from the copyright
# files of the Debian packages it comes from: CLI11 and nlohmann/json in the
# tools, and from the static MinGW link the MinGW-w64 runtime (its CRT and
# winpthreads) and GCC's libgcc and libstdc++ in every program and the DLL;
# GCC's file names GPL-3 for its runtime library exception.
set(KIVAPI_WINDOWS_NOTICES
  CLI11.txt=/usr/share/doc/libcli11-dev/copyright
  nlohmann-json.txt=/usr/share/doc/nlohmann-json3-dev/copyright
  mingw-w64.txt=/usr/share/doc/mingw-w64-i686-dev/copyright
  gcc-runtime.txt=/usr/share/doc/gcc-mingw-w64-i686-posix-runtime/copyright
  GPL-3.txt=/usr/share/common-licenses/GPL-3)

function(kivapi_install_windows)
  # One top-level folder (CPack's), as Windows host developers unpack it next
  # to their project. The Microsoft import library comes from the .def; it is
  # optional here so that a build without it still packs the rest.
  set(KIVAPI_MSVC_IMPLIB "$<TARGET_FILE_DIR:KivAPI>/KivAPI.lib" CACHE STRING
    "The Microsoft-compatible import library that goes into the zip")
  install(FILES $<TARGET_FILE:KivAPI> DESTINATION . COMPONENT windows)
  install(FILES ${KIVAPI_MSVC_IMPLIB} DESTINATION . COMPONENT windows OPTIONAL)
  install(FILES ${PROJECT_SOURCE_DIR}/KivAPI/api/KivAPI.def ${KIVAPI_HEADERS}
    DESTINATION . COMPONENT windows)
  install(FILES ${KIVAPI_DOC_DIR}/windows/README.txt DESTINATION . COMPONENT windows)
  install(FILES ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION . RENAME LICENSE.txt COMPONENT windows)
  install(FILES ${KIVAPI_DOC_DIR}/windows/THIRD-PARTY-NOTICES.txt DESTINATION .
    COMPONENT windows)
  foreach(notice ${KIVAPI_WINDOWS_NOTICES})
    string(REPLACE "=" ";" pair ${notice})
    list(GET pair 0 name)
    list(GET pair 1 source)
    if(NOT EXISTS ${source})
      message(FATAL_ERROR "the zip's notices need ${source}")
    endif()
    install(FILES ${source} DESTINATION licenses RENAME ${name} COMPONENT windows)
  endforeach()
  foreach(tool kivctl kivsim)
    if(TARGET ${tool})
      install(FILES $<TARGET_FILE:${tool}> DESTINATION . COMPONENT windows)
    endif()
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/kiv.lua DESTINATION wireshark
    COMPONENT windows)
  install(FILES ${KIVAPI_EXAMPLES} DESTINATION examples COMPONENT windows)
  foreach(example list_and_read cxx_read)
    if(TARGET ${example})
      install(TARGETS ${example} RUNTIME DESTINATION examples COMPONENT windows)
    endif()
  endforeach()
  # Windows looks for a DLL beside the program first: the examples run from
  # their own folder too.
  install(FILES $<TARGET_FILE:KivAPI> DESTINATION examples COMPONENT windows)
  kivapi_install_docs(doc windows)
endfunction()

function(kivapi_cpack_deb)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME kivapi)
  set(CPACK_PACKAGE_VENDOR "KivAPI developers")
  set(CPACK_PACKAGE_CONTACT ${KIVAPI_PACKAGE_CONTACT})
  # No CPACK_PACKAGE_DESCRIPTION_SUMMARY: CPack would put it before each
  # package's description, where each package's own synopsis belongs. The
  # descriptions are wrapped here, without leading blanks, which Debian reads
  # as verbatim lines.
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_COMPONENTS_ALL runtime development tools)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_SOURCE kivapi)
  # CPack's DEB generator calls ldconfig from maintainer scripts, which
  # Debian replaced by a trigger; the packages are mended after CPack made
  # them (cmake/deb/FixPackages.cmake).
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/deb/triggers)
  set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb/FixPackages.cmake)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  # Lets dpkg-shlibdeps resolve kivctl's libKivAPI.so.0 to libkivapi0.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/KivAPI)

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkivapi${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION "Host library for KIV network storage units
libKivAPI.so lets a host application find KIV units, storage devices on the
local IPv4 network, and read, write and map runs of their logical blocks
over UDP. This package holds the shared library.")

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkivapi-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
  set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION "Development files for the KIV host library
The C header KivAPI.h, the C++17 wrapper KivAPI.hpp, the CMake package
KivAPI::KivAPI and kivapi.pc, for building hosts of KIV units against
libKivAPI.so, with the host developer's guide, the HTML API reference and
two example hosts.")

  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kivapi-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
  set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
  set(CPACK_COMPONENT_TOOLS_DESCRIPTION "Command-line host and simulator for KIV storage units
kivctl lists KIV units, images a run of a unit's blocks to a file, writes an
image back, shows a unit's summary map and draws a read's map as a page.
kivsim simulates units on loopback with fault injection, for tests and for
hosts without hardware. A Wireshark dissector, kiv.lua, decodes the
protocol.")
  include(CPack)
endfunction()

function(kivapi_cpack_zip)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME KivAPI)
  set(CPACK_PACKAGE_FILE_NAME KivAPI-${PROJECT_VERSION}-win32)
  set(CPACK_COMPONENTS_ALL windows)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
  include(CPack)
endfunction()

if(WIN32)
  kivapi_install_windows()
  kivapi_cpack_zip()
else()
  kivapi_install_linux()
  kivapi_cpack_deb()
endif()
