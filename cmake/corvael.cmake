# corvael_library(<folder-target> SOURCES ...): one static library per subsystem folder.
# All folder libraries are collected in CORVAEL_LIBS; programs and tests link them as one group,
# since the devices call each other both ways (the clock ticks the drive, the drive raises IRQs).
#
# Test builds link the emulator once: every folder library is compiled a second time as
# position-independent objects (<folder-target>_pic, created here so that the folder's source
# file properties apply to it as well), and corvael_test_library() links those into one shared
# library, corvael_testlib, which the test programs and the programs the tests start link in
# place of the static group. The program a user runs and the benchmarks keep the static
# libraries: no position-independent code or symbol interposition reaches the hot path.
set_property(GLOBAL PROPERTY CORVAEL_LIBS "")
option(CORVAEL_SHARED_TESTLIB "Test programs link the emulator as one shared library" ON)
if(NOT CORVAEL_TESTS)
  set(CORVAEL_SHARED_TESTLIB OFF)
endif()

function(corvael_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated_include)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY CORVAEL_LIBS ${name})
  if(CORVAEL_SHARED_TESTLIB)
    # What the folder adds to the library later (sources, definitions, options, libraries) is
    # copied over by corvael_test_library(), once every folder is read.
    add_library(${name}_pic OBJECT ${ARG_SOURCES})
    set_target_properties(${name}_pic PROPERTIES POSITION_INDEPENDENT_CODE ON EXCLUDE_FROM_ALL ON)
    target_include_directories(${name}_pic PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated_include)
    target_link_libraries(${name}_pic PUBLIC ${ARG_LIBS})
  endif()
endfunction()

# corvael_test_library(): the shared library of all folder libraries for the tests (see above).
# Called once, after every folder library is defined and before the first test.
function(corvael_test_library)
  get_property(libs GLOBAL PROPERTY CORVAEL_LIBS)
  add_library(corvael_testlib SHARED)
  set(external "")
  foreach(lib IN LISTS libs)
    set(pic ${lib}_pic)
    get_target_property(dir ${lib} SOURCE_DIR)
    get_target_property(sources ${lib} SOURCES)
    foreach(src IN LISTS sources)
      if(NOT IS_ABSOLUTE "${src}" AND NOT src MATCHES "^\\$<")
        set(src ${dir}/${src})
      endif()
      target_sources(${pic} PRIVATE ${src})
    endforeach()
    foreach(prop COMPILE_DEFINITIONS COMPILE_OPTIONS INCLUDE_DIRECTORIES)
      get_target_property(own ${lib} ${prop})
      get_target_property(have ${pic} ${prop})
      if(own AND NOT own STREQUAL have)
        set_property(TARGET ${pic} PROPERTY ${prop} ${own})
      endif()
    endforeach()
    # Line tables only: the test programs' backtraces name files and lines, and the single copy
    # of full debug information is the program's.
    if(CMAKE_BUILD_TYPE STREQUAL "RelWithDebInfo")
      target_compile_options(${pic} PRIVATE -g1)
    endif()
    get_target_property(link ${lib} LINK_LIBRARIES)
    if(link)
      target_link_libraries(${pic} PUBLIC ${link})
      list(APPEND external ${link})
    endif()
    get_target_property(deps ${lib} MANUALLY_ADDED_DEPENDENCIES)
    if(deps)
      add_dependencies(${pic} ${deps})
    endif()
    target_sources(corvael_testlib PRIVATE $<TARGET_OBJECTS:${pic}>)
  endforeach()
  # Folder libraries that link each other come from the objects above, not twice.
  list(REMOVE_DUPLICATES external)
  list(REMOVE_ITEM external ${libs})
  # Static libraries of our own build that come along (Dear ImGui and its SDL back end, for the
  # menu and the launcher) go into the shared library, so they are position-independent too.
  set(todo ${external})
  while(todo)
    list(POP_FRONT todo ext)
    if(TARGET ${ext})
      get_target_property(imported ${ext} IMPORTED)
      get_target_property(type ${ext} TYPE)
      if(NOT imported AND type STREQUAL "STATIC_LIBRARY")
        set_target_properties(${ext} PROPERTIES POSITION_INDEPENDENT_CODE ON)
        get_target_property(more ${ext} LINK_LIBRARIES)
        if(more)
          list(APPEND todo ${more})
        endif()
      endif()
    endif()
  endwhile()
  target_include_directories(corvael_testlib PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated_include)
  target_link_libraries(corvael_testlib PUBLIC ${external} Threads::Threads ${CMAKE_DL_LIBS})
  # Every symbol the library uses is resolved where it is linked (a sanitizer's runtime comes
  # with the program, so sanitizer builds leave that check out).
  if(NOT CORVAEL_SANITIZE AND NOT CORVAEL_FUZZ)
    target_link_options(corvael_testlib PRIVATE LINKER:--no-undefined)
  endif()
  set_target_properties(corvael_testlib PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endfunction()

# Links every folder library into <target> inside one linker group; in a test build a target of
# the test folders links the shared library instead.
function(corvael_link_all target)
  get_target_property(target_dir ${target} SOURCE_DIR)
  if(TARGET corvael_testlib AND target_dir MATCHES "^${CMAKE_SOURCE_DIR}/tests(/|$)")
    target_link_libraries(${target} PRIVATE corvael_testlib)
    return()
  endif()
  get_property(libs GLOBAL PROPERTY CORVAEL_LIBS)
  set(group "")
  set(external "")
  foreach(lib IN LISTS libs)
    list(APPEND group "$<TARGET_FILE:${lib}>")
    add_dependencies(${target} ${lib})
    # Usage requirements (include dirs, external libraries) come along, after the group.
    get_target_property(ext ${lib} INTERFACE_LINK_LIBRARIES)
    if(ext)
      list(APPEND external ${ext})
    endif()
  endforeach()
  target_link_libraries(${target} PRIVATE -Wl,--start-group ${group} -Wl,--end-group)
  if(external)
    list(REMOVE_DUPLICATES external)
    target_link_libraries(${target} PRIVATE ${external})
  endif()
  target_link_libraries(${target} PRIVATE Threads::Threads ${CMAKE_DL_LIBS})
endfunction()

# corvael_test(<name> SOURCES ... [ENV VAR=VALUE ...] [LABELS ...] [SERIAL]): a GoogleTest program
# linked against all libraries, registered with CTest test by test. SERIAL tests run alone (real
# time matters to them: a window, an audio device).
function(corvael_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "SOURCES;ENV;LABELS;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  corvael_link_all(${name})
  target_link_libraries(${name} PRIVATE corvael_testsupport GTest::gtest GTest::gtest_main)
  if(TARGET corvael_launcher_automation)
    target_link_libraries(${name} PRIVATE corvael_launcher_automation)  # QDV_SCRIPT, tests only
  endif()
  if(CORVAEL_SANITIZE)
    # Tests that need the emulator at real-time speed skip themselves in sanitizer builds.
    target_compile_definitions(${name} PRIVATE CORVAEL_SANITIZED=1)
  endif()
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # Test environment: the build and source folders plus the test's own ENV entries, set by a
  # static initializer compiled into the test (unless the caller's environment already has them),
  # so that the test behaves the same under ctest and when run by hand.
  set(env_src ${CMAKE_CURRENT_BINARY_DIR}/${name}_env.cpp)
  set(body "")
  foreach(kv IN ITEMS "CORVAEL_TEST_BUILD_DIR=${CMAKE_BINARY_DIR}" "CORVAEL_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}" ${ARG_ENV})
    string(FIND "${kv}" "=" eq)
    string(SUBSTRING "${kv}" 0 ${eq} key)
    math(EXPR vstart "${eq} + 1")
    string(SUBSTRING "${kv}" ${vstart} -1 value)
    string(APPEND body "    setenv(\"${key}\", \"${value}\", 0);\n")
  endforeach()
  file(CONFIGURE OUTPUT ${env_src} CONTENT "// Generated by corvael_test().\n#include <cstdlib>\nnamespace {\nstruct TestEnv {\n  TestEnv() {\n${body}  }\n} test_env;\n}  // namespace\n" @ONLY)
  target_sources(${name} PRIVATE ${env_src})
  set(props TIMEOUT ${ARG_TIMEOUT})
  if(ARG_LABELS)
    list(APPEND props LABELS "${ARG_LABELS}")
  endif()
  if(ARG_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ${props}
    DISCOVERY_TIMEOUT 60)
endfunction()

# corvael_uses_xvfb(<test> ...): the tests run their program in a private X server of their own,
# through tests/support/xvfb_run.sh (CORVAEL_XVFB_RUN in the code).
function(corvael_uses_xvfb)
  foreach(name IN LISTS ARGN)
    target_compile_definitions(${name} PRIVATE "CORVAEL_XVFB_RUN=\"${CMAKE_SOURCE_DIR}/tests/support/xvfb_run.sh\"")
  endforeach()
endfunction()
