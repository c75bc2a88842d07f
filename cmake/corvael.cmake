# corvael_library(<folder-target> SOURCES ...): one static library per subsystem folder.
# All folder libraries are collected in CORVAEL_LIBS; programs and tests link them as one group,
# since the devices call each other both ways (the clock ticks the drive, the drive raises IRQs).
set_property(GLOBAL PROPERTY CORVAEL_LIBS "")

function(corvael_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}/generated_include)
  target_link_libraries(${name} PUBLIC ${ARG_LIBS})
  set_property(GLOBAL APPEND PROPERTY CORVAEL_LIBS ${name})
endfunction()

# Links every folder library into <target> inside one linker group.
function(corvael_link_all target)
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

# corvael_test(<name> SOURCES ... [ENV VAR=VALUE ...] [LABELS ...]): a GoogleTest program linked
# against all libraries, registered with CTest test by test.
function(corvael_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;ENV;LABELS;DEPENDS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  corvael_link_all(${name})
  target_link_libraries(${name} PRIVATE corvael_testsupport GTest::gtest GTest::gtest_main)
  if(ARG_DEPENDS)
    add_dependencies(${name} ${ARG_DEPENDS})
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  gtest_discover_tests(${name}
    WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
    PROPERTIES ENVIRONMENT "CORVAEL_TEST_BUILD_DIR=${CMAKE_BINARY_DIR};CORVAEL_TEST_SOURCE_DIR=${CMAKE_SOURCE_DIR};${ARG_ENV}"
               TIMEOUT ${ARG_TIMEOUT} LABELS "${ARG_LABELS}"
    DISCOVERY_TIMEOUT 60)
endfunction()
