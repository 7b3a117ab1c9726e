# Install rules and packages.
#
# Linux: `cmake --install` puts the header, libKivAPI.so, the CMake package
# (find_package(KivAPI CONFIG) -> KivAPI::KivAPI), kivapi.pc, the tools and
# their man pages in place; CPack builds three Debian packages from the
# components runtime, development and tools.
# 32-bit Windows (MinGW build): CPack builds one flat zip for host developers.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KIVAPI_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KivAPI)
set(KIVAPI_DOC_DIR ${PROJECT_SOURCE_DIR}/doc)

# The build tree sees the header where it lies; an installed tree sees it in
# include/. A bare source path would keep the target from being exported.
set_property(TARGET KivAPI PROPERTY INTERFACE_INCLUDE_DIRECTORIES
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/KivAPI/api>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

function(kivapi_install_linux)
  # A soname lets the runtime package carry libKivAPI.so.0 alone and leaves the
  # unversioned link name to the development package.
  set_target_properties(KivAPI PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})

  install(TARGETS KivAPI EXPORT KivAPITargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
      COMPONENT runtime NAMELINK_COMPONENT development
    INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
  install(FILES ${PROJECT_SOURCE_DIR}/KivAPI/api/KivAPI.h
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)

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

  foreach(tool kivsim kivctl)
    if(TARGET ${tool})
      # Relative, so that a tree installed under any prefix finds its library.
      set_property(TARGET ${tool} PROPERTY INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
      install(TARGETS ${tool} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tools)
      install(FILES ${KIVAPI_DOC_DIR}/man/${tool}.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1
        COMPONENT tools)
    endif()
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/kiv.lua
    DESTINATION ${CMAKE_INSTALL_DATADIR}/kivapi/wireshark COMPONENT tools)
endfunction()

function(kivapi_install_windows)
  # Flat, as Windows host developers unpack it next to their project. The
  # Microsoft import library comes from the .def; it is optional here so that
  # a build without it still packs the rest.
  set(KIVAPI_MSVC_IMPLIB "$<TARGET_FILE_DIR:KivAPI>/KivAPI.lib" CACHE STRING
    "The Microsoft-compatible import library that goes into the zip")
  install(FILES $<TARGET_FILE:KivAPI> DESTINATION . COMPONENT windows)
  install(FILES ${KIVAPI_MSVC_IMPLIB} DESTINATION . COMPONENT windows OPTIONAL)
  install(FILES ${PROJECT_SOURCE_DIR}/KivAPI/api/KivAPI.def ${PROJECT_SOURCE_DIR}/KivAPI/api/KivAPI.h
    DESTINATION . COMPONENT windows)
  install(FILES ${KIVAPI_DOC_DIR}/windows/README.txt DESTINATION . COMPONENT windows)
  if(TARGET kivctl)
    install(FILES $<TARGET_FILE:kivctl> DESTINATION . COMPONENT windows)
  endif()
endfunction()

function(kivapi_cpack_deb)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME kivapi)
  set(CPACK_PACKAGE_VENDOR "KivAPI developers")
  if(NOT CPACK_PACKAGE_CONTACT)
    set(CPACK_PACKAGE_CONTACT "KivAPI developers <kivapi@invalid>")
  endif()
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Host library for KIV network storage units")
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_COMPONENTS_ALL runtime development tools)
  set(CPACK_DEB_COMPONENT_INSTALL ON)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
  # Lets dpkg-shlibdeps resolve kivctl's libKivAPI.so.0 to libkivapi0.
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS ${PROJECT_BINARY_DIR}/KivAPI)

  set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libkivapi${PROJECT_VERSION_MAJOR})
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
  set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
  set(CPACK_COMPONENT_RUNTIME_DESCRIPTION
    "KivAPI runtime library\n libKivAPI.so: finds KIV units on the local network and reads, writes\n and maps their blocks over UDP.")

  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_NAME libkivapi-dev)
  set(CPACK_DEBIAN_DEVELOPMENT_PACKAGE_SECTION libdevel)
  set(CPACK_COMPONENT_DEVELOPMENT_DEPENDS runtime)
  set(CPACK_COMPONENT_DEVELOPMENT_DESCRIPTION
    "KivAPI development files\n The header KivAPI.h, the CMake package KivAPI::KivAPI and kivapi.pc.")

  set(CPACK_DEBIAN_TOOLS_PACKAGE_NAME kivapi-tools)
  set(CPACK_DEBIAN_TOOLS_PACKAGE_SECTION utils)
  set(CPACK_COMPONENT_TOOLS_DEPENDS runtime)
  set(CPACK_COMPONENT_TOOLS_DESCRIPTION
    "KivAPI tools: kivctl, kivsim and a Wireshark dissector\n kivctl lists, images, writes and maps KIV units; kivsim simulates units\n on loopback with fault injection; kiv.lua decodes the protocol.")
  include(CPack)
endfunction()

function(kivapi_cpack_zip)
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_NAME KivAPI)
  set(CPACK_PACKAGE_FILE_NAME KivAPI-${PROJECT_VERSION}-win32)
  set(CPACK_COMPONENTS_ALL windows)
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
  include(CPack)
endfunction()

if(WIN32)
  kivapi_install_windows()
  kivapi_cpack_zip()
else()
  kivapi_install_linux()
  kivapi_cpack_deb()
endif()
