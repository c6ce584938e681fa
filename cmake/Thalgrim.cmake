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
  if(NOT sources)
    # A folder whose code has not been written yet contributes nothing.
    return()
  endif()
  add_library(${NAME} STATIC ${sources})
  set_property(GLOBAL APPEND PROPERTY THALGRIM_LIBRARIES ${NAME})
  # The folder whose headers belong to this library (thalgrim_link_used).
  set_property(GLOBAL APPEND PROPERTY THALGRIM_LIBRARY_FOLDERS "${CMAKE_CURRENT_SOURCE_DIR}|${NAME}")
  target_include_directories(${NAME} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/platform/include ${PROJECT_BINARY_DIR}/generated)
  foreach(dep IN LISTS ARG_DEPS)
    if(TARGET ${dep})
      target_link_libraries(${NAME} PUBLIC "$<LINK_LIBRARY:WHOLE_ARCHIVE,${dep}>")
    endif()
  endforeach()
  target_link_libraries(${NAME} PUBLIC ${ARG_SYSTEM_DEPS} Threads::Threads)
  if(tests AND NOT THALGRIM_FUZZ)
    add_executable(${NAME}_tests ${tests})
    target_link_libraries(${NAME}_tests PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${NAME}>" ${ARG_TEST_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${NAME}_tests TEST_PREFIX "${NAME}." DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ENVIRONMENT "THALGRIM_BUILD_DIR=${PROJECT_BINARY_DIR}")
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
  # Top layers first: each library's own dependencies then follow it, so CMake has no reason to
  # repeat one (a library twice inside one whole-archive group is a duplicate definition).
  list(REVERSE libs)
  foreach(lib IN LISTS libs)
    target_link_libraries(${NAME} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
  endforeach()
endfunction()

# thalgrim_link_used(NAME SOURCES file... [EXTRA library...]): links NAME with the project
# libraries its sources use, found from their #include lines: a header of the tree belongs to the
# library of the deepest library folder holding it (platform/include's headers, <windows.h> among
# them, to platform); a header of the tree outside every library folder (a fuzz target's or a
# benchmark's own) is read for its includes in turn. Each library comes whole-archive with its
# own DEPS, as a test executable has it, so the units it registers from static initialisers are
# all there; EXTRA names libraries used without a header of theirs. Top layers first, as in
# thalgrim_link_all.
function(thalgrim_link_used NAME)
  cmake_parse_arguments(ARG "" "" "SOURCES;EXTRA" ${ARGN})
  get_property(folders GLOBAL PROPERTY THALGRIM_LIBRARY_FOLDERS)
  set(used ${ARG_EXTRA})
  set(pending ${ARG_SOURCES})
  set(seen)
  while(pending)
    list(POP_FRONT pending file)
    if(file IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${file})
    get_filename_component(here ${file} DIRECTORY)
    file(STRINGS ${file} includes REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"][^>\"]+[>\"]")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*[<\"]([^>\"]+)[>\"].*$" "\\1" header "${line}")
      set(found "")
      foreach(candidate ${here}/${header} ${PROJECT_SOURCE_DIR}/${header} ${PROJECT_SOURCE_DIR}/platform/include/${header})
        if(EXISTS ${candidate} AND NOT IS_DIRECTORY ${candidate})
          get_filename_component(found ${candidate} ABSOLUTE)
          break()
        endif()
      endforeach()
      if(NOT found)
        continue()
      endif()
      set(owner "")
      set(owner_length 0)
      foreach(entry IN LISTS folders)
        string(REPLACE "|" ";" pair "${entry}")
        list(GET pair 0 folder)
        list(GET pair 1 library)
        string(LENGTH "${folder}/" length)
        string(SUBSTRING "${found}" 0 ${length} prefix)
        if(prefix STREQUAL "${folder}/" AND length GREATER owner_length)
          set(owner ${library})
          set(owner_length ${length})
        endif()
      endforeach()
      if(owner)
        list(APPEND used ${owner})
      else()
        list(APPEND pending ${found})
      endif()
    endforeach()
  endwhile()
  # With their own dependencies, each named once in the layer order (a library reached twice
  # inside one whole-archive group would be a duplicate definition).
  set(pending ${used})
  while(pending)
    list(POP_FRONT pending lib)
    get_target_property(links ${lib} INTERFACE_LINK_LIBRARIES)
    string(REGEX MATCHALL "WHOLE_ARCHIVE,[A-Za-z0-9_]+>" deps "${links}")
    foreach(dep IN LISTS deps)
      string(REGEX REPLACE "^WHOLE_ARCHIVE,([A-Za-z0-9_]+)>$" "\\1" dep "${dep}")
      if(NOT dep IN_LIST used)
        list(APPEND used ${dep})
        list(APPEND pending ${dep})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES used)
  get_property(libs GLOBAL PROPERTY THALGRIM_LIBRARIES)
  list(REVERSE libs)
  foreach(lib IN LISTS libs)
    if(lib IN_LIST used)
      target_link_libraries(${NAME} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,${lib}>")
    endif()
  endforeach()
endfunction()

# thalgrim_embed_resources(TARGET exe MANIFEST file [DEPENDS target...])
#
# Embeds the resources a manifest lists (`TYPE NAME FILE` lines, see tools/respack/respack.cpp and
# platform/README.md) into the executable `exe`, where FindResourceW finds them. Files the build
# generates are written "@BINARY_DIR@/..." in the manifest; DEPENDS names the targets that make
# them. May be called from any folder once `exe` exists.
function(thalgrim_embed_resources)
  cmake_parse_arguments(ARG "" "TARGET;MANIFEST" "DEPENDS" ${ARGN})
  get_filename_component(manifest ${ARG_MANIFEST} ABSOLUTE)
  get_filename_component(manifest_dir ${manifest} DIRECTORY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${manifest})
  # Every listed file is a dependency of the table.
  file(STRINGS ${manifest} lines ENCODING UTF-8)
  set(files)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "(^|[ \t])#[^0-9].*$" "" line "${line}")
    string(REGEX REPLACE "^[ \t]*#$" "" line "${line}")
    string(STRIP "${line}" line)
    if(line STREQUAL "")
      continue()
    endif()
    separate_arguments(fields UNIX_COMMAND "${line}")
    list(LENGTH fields count)
    if(count LESS 3)
      message(FATAL_ERROR "${manifest}: expected TYPE NAME FILE in '${line}'")
    endif()
    list(GET fields 2 path)
    string(REPLACE "@BINARY_DIR@" "${PROJECT_BINARY_DIR}" path "${path}")
    if(NOT IS_ABSOLUTE ${path})
      set(path ${manifest_dir}/${path})
    endif()
    list(APPEND files ${path})
  endforeach()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${ARG_TARGET}_resources)
  add_custom_command(
    OUTPUT ${out}.bin ${out}.cpp
    COMMAND respack --manifest ${manifest} --blob ${out}.bin --source ${out}.cpp --binary-dir ${PROJECT_BINARY_DIR}
    DEPENDS respack ${manifest} ${files} ${ARG_DEPENDS}
    COMMENT "Packing the resources of ${ARG_TARGET}"
    VERBATIM)
  add_custom_target(${ARG_TARGET}_resources DEPENDS ${out}.bin ${out}.cpp)
  if(ARG_DEPENDS)
    add_dependencies(${ARG_TARGET}_resources ${ARG_DEPENDS})
  endif()
  add_dependencies(${ARG_TARGET} ${ARG_TARGET}_resources)
  target_sources(${ARG_TARGET} PRIVATE ${out}.cpp)
  set_source_files_properties(${out}.cpp TARGET_DIRECTORY ${ARG_TARGET} PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${out}.bin)
endfunction()

# The organisation the code-signature check expects in the signer's certificate, and the one the
# build's throwaway signing certificate carries.
set(THALGRIM_EXPECTED_PUBLISHER "Velmora Entertainment" CACHE STRING "Organisation (O) of the code-signing certificate")

# thalgrim_sign_executable(TARGET exe)
#
# Signs `exe` after every link with tools/signtool: a certificate table with a CMS signature is
# appended to the file (platform/crypt32/certificate_container.h). The key is a throwaway one,
# made once in the build folder: a test CA (signing/ca.pem, the trust anchor a test world or the
# demo installs as trust/anchors.pem) and a code-signing certificate of THALGRIM_EXPECTED_PUBLISHER
# issued by it (signing/signer.pem, signing/signer.key). Nothing of it lives in the source tree.
function(thalgrim_sign_executable)
  cmake_parse_arguments(ARG "" "TARGET" "" ${ARGN})
  set(dir ${PROJECT_BINARY_DIR}/signing)
  if(NOT TARGET thalgrim_signing_identity)
    add_custom_command(
      OUTPUT ${dir}/ca.pem ${dir}/ca.key ${dir}/signer.pem ${dir}/signer.key
      COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
      COMMAND signtool make-cert --ca --cn "Thalgrim Build Test CA" --org "Thalgrim Build" --days 3650
              --cert-out ${dir}/ca.pem --key-out ${dir}/ca.key
      COMMAND signtool make-cert --cn "${THALGRIM_EXPECTED_PUBLISHER}" --org "${THALGRIM_EXPECTED_PUBLISHER}"
              --issuer-cert ${dir}/ca.pem --issuer-key ${dir}/ca.key --days 3650
              --cert-out ${dir}/signer.pem --key-out ${dir}/signer.key
      DEPENDS signtool
      COMMENT "Making the build's throwaway signing certificate"
      VERBATIM)
    add_custom_target(thalgrim_signing_identity DEPENDS ${dir}/ca.pem ${dir}/signer.pem)
  endif()
  add_dependencies(${ARG_TARGET} thalgrim_signing_identity)
  add_custom_command(TARGET ${ARG_TARGET} POST_BUILD
    COMMAND signtool sign --cert ${dir}/signer.pem --key ${dir}/signer.key $<TARGET_FILE:${ARG_TARGET}>
    COMMENT "Signing ${ARG_TARGET}"
    VERBATIM)
endfunction()
