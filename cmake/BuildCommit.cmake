# Writes the header that names the commit the program is built from:
#   cmake -DSOURCE_DIR=<tree> -DOUTPUT=<header> -P BuildCommit.cmake
# Run at configure time and again by every build, so a new HEAD reaches the
# program without configuring again. The header is rewritten only when the
# commit changed, so an unchanged tree rebuilds nothing. A tree that is not
# a git checkout of its own (a source tarball, unpacked anywhere, even inside
# another repository) says "unknown".
set(commit "unknown")
find_program(GIT_EXECUTABLE git)
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --show-toplevel
                  OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE
                  RESULT_VARIABLE top_result ERROR_QUIET)
  if(top_result EQUAL 0)
    file(REAL_PATH "${top}" top)
    file(REAL_PATH "${SOURCE_DIR}" source)
  endif()
  if(top_result EQUAL 0 AND top STREQUAL source)
    execute_process(COMMAND ${GIT_EXECUTABLE} -C ${SOURCE_DIR} rev-parse --short=9 HEAD
                    OUTPUT_VARIABLE head OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE head_result ERROR_QUIET)
    if(head_result EQUAL 0 AND NOT head STREQUAL "")
      set(commit "${head}")
    endif()
  endif()
endif()
set(text "// Written by cmake/BuildCommit.cmake at each build.\n#define HALVIT_BUILD_COMMIT \"${commit}\"\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
endif()
