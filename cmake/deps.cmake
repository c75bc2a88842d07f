# Dependencies. Debian packages are found through pkg-config or CMake config files; SDL3, libchdr
# and Dear ImGui come from the prefix that tools/setup.sh builds (CORVAEL_DEPS_PREFIX).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(fmt REQUIRED)
find_package(toml11 REQUIRED)
find_package(GTest)
pkg_check_modules(ZSTD REQUIRED IMPORTED_TARGET libzstd)
pkg_check_modules(WEBP IMPORTED_TARGET libwebp)
pkg_check_modules(XXHASH IMPORTED_TARGET libxxhash)
pkg_check_modules(NICE IMPORTED_TARGET nice)

find_package(SDL3 CONFIG QUIET)
find_package(chdr CONFIG QUIET)
if(NOT TARGET chdr-static AND CORVAEL_DEPS_PREFIX)
  find_library(CHDR_LIBRARY NAMES chdr-static chdr PATHS ${CORVAEL_DEPS_PREFIX}/lib NO_DEFAULT_PATH)
  find_path(CHDR_INCLUDE_DIR NAMES libchdr/chd.h PATHS ${CORVAEL_DEPS_PREFIX}/include NO_DEFAULT_PATH)
  if(CHDR_LIBRARY AND CHDR_INCLUDE_DIR)
    add_library(corvael_chdr INTERFACE)
    target_link_libraries(corvael_chdr INTERFACE ${CHDR_LIBRARY} ZLIB::ZLIB PkgConfig::ZSTD)
    target_include_directories(corvael_chdr INTERFACE ${CHDR_INCLUDE_DIR})
  endif()
endif()

# stb is header-only in Debian (libstb-dev).
find_path(STB_INCLUDE_DIR NAMES stb_image.h PATH_SUFFIXES stb)

set(CORVAEL_IMGUI_DIR "" CACHE PATH "Dear ImGui source tree")
if(NOT CORVAEL_IMGUI_DIR AND CORVAEL_DEPS_PREFIX AND EXISTS ${CORVAEL_DEPS_PREFIX}/src/imgui/imgui.cpp)
  set(CORVAEL_IMGUI_DIR ${CORVAEL_DEPS_PREFIX}/src/imgui)
endif()
