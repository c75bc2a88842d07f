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
if(CORVAEL_DEPS_PREFIX AND NOT TARGET SDL3::SDL3)
  message(WARNING "SDL3 not found in ${CORVAEL_DEPS_PREFIX}: run tools/setup.sh")
endif()
find_package(chdr CONFIG QUIET)
if(NOT TARGET chdr-static AND CORVAEL_DEPS_PREFIX)
  find_library(CHDR_LIBRARY NAMES chdr-static chdr PATHS ${CORVAEL_DEPS_PREFIX}/lib NO_DEFAULT_PATH)
  find_library(CHDR_LZMA_LIBRARY NAMES chdr-lzma PATHS ${CORVAEL_DEPS_PREFIX}/lib NO_DEFAULT_PATH)
  find_path(CHDR_INCLUDE_DIR NAMES libchdr/chd.h PATHS ${CORVAEL_DEPS_PREFIX}/include NO_DEFAULT_PATH)
  if(CHDR_LIBRARY AND CHDR_INCLUDE_DIR)
    add_library(corvael_chdr INTERFACE)
    target_link_libraries(corvael_chdr INTERFACE ${CHDR_LIBRARY} ${CHDR_LZMA_LIBRARY} ZLIB::ZLIB PkgConfig::ZSTD)
    target_include_directories(corvael_chdr INTERFACE ${CHDR_INCLUDE_DIR})
  endif()
endif()

# stb is header-only in Debian (libstb-dev).
find_path(STB_INCLUDE_DIR NAMES stb_image.h PATH_SUFFIXES stb)

set(CORVAEL_IMGUI_DIR "" CACHE PATH "Dear ImGui source tree")
if(NOT CORVAEL_IMGUI_DIR AND CORVAEL_DEPS_PREFIX AND EXISTS ${CORVAEL_DEPS_PREFIX}/src/imgui/imgui.cpp)
  set(CORVAEL_IMGUI_DIR ${CORVAEL_DEPS_PREFIX}/src/imgui)
endif()

# Dear ImGui core and its OpenGL 3 renderer back end (the in-game menu draws with them; the
# back end loads GL itself at run time).
if(CORVAEL_IMGUI_DIR AND NOT TARGET corvael_imgui)
  add_library(corvael_imgui STATIC
    ${CORVAEL_IMGUI_DIR}/imgui.cpp ${CORVAEL_IMGUI_DIR}/imgui_draw.cpp ${CORVAEL_IMGUI_DIR}/imgui_tables.cpp
    ${CORVAEL_IMGUI_DIR}/imgui_widgets.cpp ${CORVAEL_IMGUI_DIR}/backends/imgui_impl_opengl3.cpp)
  target_include_directories(corvael_imgui SYSTEM PUBLIC ${CORVAEL_IMGUI_DIR} ${CORVAEL_IMGUI_DIR}/backends)
  target_compile_options(corvael_imgui PRIVATE -w)
  # 32-bit characters: the launcher draws emoji and its own glyphs above U+FFFF.
  target_compile_definitions(corvael_imgui PUBLIC IMGUI_USE_WCHAR32)
  target_link_libraries(corvael_imgui PUBLIC ${CMAKE_DL_LIBS})
endif()
