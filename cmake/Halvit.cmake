# halvit_library(<name> [DEPS ...]): one static library from every source file
# of the calling folder (less EXCLUDE regexes), named halvit_<name>.
function(halvit_library name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;EXCLUDE" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
       ${CMAKE_CURRENT_SOURCE_DIR}/*.cc ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  foreach(rx ${ARG_EXCLUDE})
    list(FILTER srcs EXCLUDE REGEX "${rx}")
  endforeach()
  if(NOT srcs)
    # A folder whose first sources have not landed yet.
    add_library(halvit_${name} INTERFACE)
    target_include_directories(halvit_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(halvit_${name} INTERFACE ${ARG_DEPS})
    return()
  endif()
  add_library(halvit_${name} STATIC ${srcs})
  target_include_directories(halvit_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(halvit_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  set_property(GLOBAL APPEND PROPERTY HALVIT_LIBRARIES halvit_${name})
endfunction()

# halvit_whole_program(<target>): <target> takes every object of every
# halvit_library defined so far, not only those it references. An archive
# member nothing references is otherwise dropped in silence, and with it a
# second definition of a function: linked whole, that is a link error.
function(halvit_whole_program target)
  get_property(libraries GLOBAL PROPERTY HALVIT_LIBRARIES)
  foreach(library ${libraries})
    set_property(TARGET ${target} PROPERTY LINK_LIBRARY_OVERRIDE_${library} WHOLE_ARCHIVE)
  endforeach()
endfunction()

# halvit_test(<name> SOURCES ... LIBS ... [LABELS ...]): one gtest executable,
# registered as one ctest entry. Tests that cache process-wide facts get their
# own executable, so each runs in a fresh process.
function(halvit_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${ARG_TIMEOUT})
  if(HALVIT_SANITIZER_ENVIRONMENT)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${HALVIT_SANITIZER_ENVIRONMENT}")
  endif()
  if(ARG_LABELS)
    set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}")
  endif()
endfunction()

# halvit_test_folder(LIBS ... [SERIAL name ...]): every *_test.cc of the calling
# folder becomes its own test executable and ctest entry (<folder>_<file>), so
# each test file runs in a fresh process. Other .cc files of the folder are
# shared fixtures linked into each of them. Tests named in SERIAL never run
# beside each other (browser or sound-server tests).
function(halvit_test_folder)
  cmake_parse_arguments(ARG "" "" "LIBS;SERIAL" ${ARGN})
  get_filename_component(folder ${CMAKE_CURRENT_SOURCE_DIR} NAME)
  string(REPLACE "-" "_" folder ${folder})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  file(GLOB fixtures CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER fixtures EXCLUDE REGEX "_test\\.cc$")
  set(fixture_lib "")
  if(fixtures)
    set(fixture_lib halvit_${folder}_test_fixtures)
    add_library(${fixture_lib} STATIC ${fixtures})
    target_include_directories(${fixture_lib} PUBLIC ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
    target_link_libraries(${fixture_lib} PUBLIC ${ARG_LIBS} GTest::gtest GTest::gmock)
  endif()
  foreach(t ${tests})
    get_filename_component(stem ${t} NAME_WE)
    string(REGEX REPLACE "_test$" "" stem ${stem})
    halvit_test(${folder}_${stem} SOURCES ${t} LIBS ${fixture_lib} ${ARG_LIBS})
    if("${stem}" IN_LIST ARG_SERIAL)
      set_tests_properties(${folder}_${stem} PROPERTIES RUN_SERIAL TRUE)
    endif()
  endforeach()
endfunction()
