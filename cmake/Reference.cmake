# SPDX-License-Identifier: Apache-2.0
# The HTML API reference of KivAPI.h and KivAPI.hpp, with the host guide, made
# by Doxygen into build/<preset>/reference/html. Any Doxygen warning fails the
# build. Without doxygen (apt-get install doxygen) there is no reference.
find_program(KIVAPI_DOXYGEN doxygen)
if(NOT KIVAPI_DOXYGEN)
  message(STATUS "doxygen not found: no HTML reference")
  return()
endif()
set(KIVAPI_REFERENCE_DIR ${PROJECT_BINARY_DIR}/reference)
configure_file(${PROJECT_SOURCE_DIR}/doc/reference/Doxyfile.in ${PROJECT_BINARY_DIR}/Doxyfile @ONLY)
file(GLOB KIVAPI_REFERENCE_INPUTS CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/doc/reference/*.md ${PROJECT_SOURCE_DIR}/doc/host-guide.md
  ${PROJECT_SOURCE_DIR}/doc/diagrams/*.svg)
add_custom_command(OUTPUT ${KIVAPI_REFERENCE_DIR}/html/index.html
  COMMAND ${CMAKE_COMMAND} -DDOXYGEN=${KIVAPI_DOXYGEN} -DDOXYFILE=${PROJECT_BINARY_DIR}/Doxyfile
          -DOUT=${KIVAPI_REFERENCE_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/RunDoxygen.cmake
  DEPENDS ${PROJECT_BINARY_DIR}/Doxyfile ${KIVAPI_REFERENCE_INPUTS} ${CMAKE_CURRENT_LIST_DIR}/RunDoxygen.cmake
          ${PROJECT_SOURCE_DIR}/KivAPI/include/KivAPI.h ${PROJECT_SOURCE_DIR}/KivAPI/include/KivAPI.hpp
  COMMENT "API reference (Doxygen)"
  VERBATIM)
add_custom_target(reference ALL DEPENDS ${KIVAPI_REFERENCE_DIR}/html/index.html)
