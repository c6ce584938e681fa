# thalgrim_library(NAME DIRS dir... [DEPS target...] [SYSTEM_DEPS target...])
#
# One static library per source folder. Every *.cpp in DIRS (not recursing) is a library source,
# every *_test.cpp a source of the library's one GoogleTest executable NAME_tests, registered with
# CTest. Project libraries are linked whole-archive so that units which register themselves from
# static initialisers (modules, protobuf descriptors, storage globals) are never dropped by the
# linker. Adding a file to a folder needs no edit here: re-run cmake (the globs are CONFIGURE_DEPENDS).
function(thalgrim_library NAME)
  cmake_parse_arguments(ARG "" "" "DIRS;DEPS;SYSTEM_DEPS;TEST_DEPS" ${ARGN})
  set(sources)
  set(tests)
  foreach(dir IN LISTS ARG_DIRS)
    file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.c)
    foreach(f IN LISTS found)
      if(f MATCHES "_test\\.cpp$")
        list(APPEND tests ${f})
      else()
        list(APPEND sources ${f})
      endif()
    endforeach()
  endforeach()
  add_library(${NAME} STATIC ${sources})
  set_property(GLOBAL APPEND PROPERTY THALGRIM_LIBRARIES ${NAME})
  target_include_directories(${NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform/include ${PROJECT_BINARY_DIR}/generated)
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(${NAME} PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,${dep}>")
  endforeach()
  target_link_libraries(${NAME} PUBLIC ${ARG_SYSTEM_DEPS} Threads::Threads)
  if(tests AND NOT THALGRIM_FUZZ)
    add_executable(${NAME}_tests ${tests})
    target_link_libraries(${NAME}_tests PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${NAME}>" ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${NAME}_tests DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "THALGRIM_BUILD_DIR=${PROJECT_BINARY_DIR}")
  endif()
endfunction()

# thalgrim_program(NAME SOURCES file... DEPS target...): an executable of the project.
function(thalgrim_program NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${NAME} ${ARG_SOURCES})
  foreach(dep IN LISTS ARG_DEPS)
    target_link_libraries(${NAME} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${dep}>")
  endforeach()
endfunction()

# Every project library, for benchmarks and fuzz targets, which may use any of them.
function(thalgrim_link_all NAME)
  get_property(libs GLOBAL PROPERTY THALGRIM_LIBRARIES)
  foreach(lib IN LISTS libs)
    target_link_libraries(${NAME} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endforeach()
endfunction()
