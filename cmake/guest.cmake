# Guest programs for the R3000A, built with Debian's mipsel cross compiler and wrapped as PS-X EXE
# images by tools/mkpsxexe.
#
# corvael_guest_program(<name> SOURCES a.c b.S ... [LOAD_ADDR 0x80010000] [LINKER_SCRIPT file]
#                       [NO_CRT0] [CFLAGS ...] [RAW] [DEPENDS ...])
# produces ${CMAKE_CURRENT_BINARY_DIR}/<name>.elf, <name>.bin and (unless RAW) <name>.exe, and a
# target <name> that builds them. RAW programs (a boot ROM) keep only the flat binary.
find_program(CORVAEL_GUEST_CC mipsel-linux-gnu-gcc)
find_program(CORVAEL_GUEST_OBJCOPY mipsel-linux-gnu-objcopy)
set(CORVAEL_GUEST_COMMON ${CMAKE_SOURCE_DIR}/tests/guest/common)
set(CORVAEL_GUEST_CFLAGS
  -march=r3000 -mabi=32 -mno-abicalls -fno-pic -G0 -msoft-float -ffreestanding -nostdlib -static
  -fno-builtin -fno-stack-protector -O2 -Wall -Wl,--build-id=none -I${CORVAEL_GUEST_COMMON})

function(corvael_guest_program name)
  cmake_parse_arguments(ARG "NO_CRT0;RAW" "LOAD_ADDR;LINKER_SCRIPT" "SOURCES;CFLAGS;DEPENDS" ${ARGN})
  if(NOT CORVAEL_GUEST_CC OR NOT CORVAEL_GUEST_OBJCOPY)
    message(FATAL_ERROR "mipsel-linux-gnu-gcc/objcopy not found: run tools/setup.sh")
  endif()
  if(NOT ARG_LOAD_ADDR)
    set(ARG_LOAD_ADDR 0x80010000)
  endif()
  if(NOT ARG_LINKER_SCRIPT)
    set(ARG_LINKER_SCRIPT ${CORVAEL_GUEST_COMMON}/guest.ld)
  endif()
  set(srcs "")
  foreach(s IN LISTS ARG_SOURCES)
    if(IS_ABSOLUTE ${s})
      list(APPEND srcs ${s})
    else()
      list(APPEND srcs ${CMAKE_CURRENT_SOURCE_DIR}/${s})
    endif()
  endforeach()
  if(NOT ARG_NO_CRT0)
    list(PREPEND srcs ${CORVAEL_GUEST_COMMON}/crt0.S)
  endif()
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${name})
  file(GLOB common_headers ${CORVAEL_GUEST_COMMON}/*.h ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  add_custom_command(
    OUTPUT ${out}.elf
    COMMAND ${CORVAEL_GUEST_CC} ${CORVAEL_GUEST_CFLAGS} ${ARG_CFLAGS}
            -Wl,-T,${ARG_LINKER_SCRIPT} -Wl,--defsym=__load_addr=${ARG_LOAD_ADDR}
            -o ${out}.elf ${srcs} -lgcc
    DEPENDS ${srcs} ${ARG_LINKER_SCRIPT} ${common_headers} ${ARG_DEPENDS}
    COMMENT "Guest program ${name}"
    VERBATIM)
  add_custom_command(
    OUTPUT ${out}.bin
    COMMAND ${CORVAEL_GUEST_OBJCOPY} -O binary ${out}.elf ${out}.bin
    DEPENDS ${out}.elf
    VERBATIM)
  set(outputs ${out}.bin)
  if(NOT ARG_RAW)
    add_custom_command(
      OUTPUT ${out}.exe
      COMMAND mkpsxexe --elf ${out}.elf --bin ${out}.bin --out ${out}.exe
      DEPENDS ${out}.bin mkpsxexe
      VERBATIM)
    list(APPEND outputs ${out}.exe)
  endif()
  add_custom_target(${name} ALL DEPENDS ${outputs})
endfunction()
