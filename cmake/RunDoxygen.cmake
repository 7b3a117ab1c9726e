# SPDX-License-Identifier: Apache-2.0
# Makes the HTML reference: cmake -DDOXYGEN=... -DDOXYFILE=... -DOUT=... -P RunDoxygen.cmake
# The pages carry no script: Doxygen's default page header loses its two
# script lines, and the scripts it copies are removed, so the reference
# embeds no JavaScript library (Debian packages must not) and works offline
# as it is. Its indexes are shown fully expanded instead (the Doxyfile).
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
execute_process(COMMAND ${DOXYGEN} -w html ${OUT}/header.html ${OUT}/footer.html ${OUT}/style.css
                        ${DOXYFILE}
  RESULT_VARIABLE rc OUTPUT_QUIET)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "doxygen -w html failed")
endif()
file(STRINGS ${OUT}/header.html lines)
set(header "")
foreach(line IN LISTS lines)
  if(NOT line MATCHES "<script ")
    string(APPEND header "${line}\n")
  endif()
endforeach()
file(WRITE ${OUT}/header.html "${header}")
execute_process(COMMAND ${DOXYGEN} ${DOXYFILE} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "Doxygen warned or failed: the reference is not made")
endif()
file(REMOVE ${OUT}/header.html ${OUT}/footer.html ${OUT}/style.css
     ${OUT}/html/jquery.js ${OUT}/html/dynsections.js ${OUT}/html/menudata.js)
file(GLOB pages ${OUT}/html/*.html)
foreach(page IN LISTS pages)
  file(STRINGS ${page} hits REGEX "<script")
  if(hits)
    message(FATAL_ERROR "${page} still holds a script: ${hits}")
  endif()
endforeach()
