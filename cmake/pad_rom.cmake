# Pads a ROM image with 0xFF to 524,288 bytes: cmake -DIN=<file> -DOUT=<file> -P pad_rom.cmake
file(SIZE ${IN} size)
if(size GREATER 524288)
  message(FATAL_ERROR "${IN} is ${size} bytes, more than the 524288 of a BIOS ROM")
endif()
math(EXPR pad "524288 - ${size}")
execute_process(
  COMMAND sh -c "cat \"$0\" > \"$1.tmp\" && head -c $2 /dev/zero | tr '\\000' '\\377' >> \"$1.tmp\" && mv \"$1.tmp\" \"$1\""
          ${IN} ${OUT} ${pad}
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "padding ${IN} to ${OUT} failed")
endif()
