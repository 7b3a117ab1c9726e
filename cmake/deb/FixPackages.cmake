# SPDX-License-Identifier: Apache-2.0
# Runs after CPack made the Debian packages (CPACK_POST_BUILD_SCRIPTS). CPack
# gives a package with a shared library maintainer scripts that only call
# ldconfig; Debian does that with a trigger instead (cmake/deb/triggers,
# which the package carries), and lintian refuses the scripts. They are
# taken out and the package is built again from its own contents.
find_program(DPKG_DEB dpkg-deb REQUIRED)
foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  if(NOT deb MATCHES "\\.deb$")
    continue()
  endif()
  set(dir ${deb}.d)
  file(REMOVE_RECURSE ${dir})
  execute_process(COMMAND ${DPKG_DEB} --raw-extract ${deb} ${dir} COMMAND_ERROR_IS_FATAL ANY)
  set(changed FALSE)
  foreach(script postinst postrm)
    set(path ${dir}/DEBIAN/${script})
    if(EXISTS ${path})
      file(READ ${path} text)
      string(REGEX REPLACE "[\n\t ]+" " " flat "${text}")
      if(flat MATCHES "^#!/bin/sh set -e if \\[ \"\\$1\" = \"(configure|remove)\" \\]; then ldconfig fi $")
        file(REMOVE ${path})
        set(changed TRUE)
      else()
        message(FATAL_ERROR "${deb}: ${script} does more than call ldconfig:\n${text}")
      endif()
    endif()
  endforeach()
  if(changed)
    execute_process(COMMAND ${DPKG_DEB} --root-owner-group -Zxz --build ${dir} ${deb}
      OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
  endif()
  file(REMOVE_RECURSE ${dir})
endforeach()
