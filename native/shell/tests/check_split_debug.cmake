# Checks a program built with zelquin_split_debug: the program carries neither debug information nor its
# symbol table, but a debug link naming <program>.debug; that file carries the debug information; and the
# stripped program still runs. Run with -DPROGRAM=<path> -DREADELF=<readelf> -P.
foreach(variable PROGRAM READELF)
  if(NOT ${variable})
    message(FATAL_ERROR "${variable} is not set")
  endif()
endforeach()

function(read_elf out)
  execute_process(COMMAND ${READELF} ${ARGN} OUTPUT_VARIABLE text ERROR_VARIABLE errors RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "readelf ${ARGN} failed: ${errors}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

read_elf(program_sections --wide --section-headers ${PROGRAM})
foreach(section .debug_info .symtab)
  if(program_sections MATCHES "\\${section} ")
    message(FATAL_ERROR "${PROGRAM} still carries ${section}")
  endif()
endforeach()
if(NOT program_sections MATCHES "\\.gnu_debuglink ")
  message(FATAL_ERROR "${PROGRAM} carries no debug link")
endif()

get_filename_component(name ${PROGRAM} NAME)
read_elf(link --string-dump=.gnu_debuglink ${PROGRAM})
if(NOT link MATCHES " ${name}\\.debug")
  message(FATAL_ERROR "the debug link of ${PROGRAM} does not name ${name}.debug:\n${link}")
endif()

read_elf(debug_sections --wide --section-headers ${PROGRAM}.debug)
if(NOT debug_sections MATCHES "\\.debug_info ")
  message(FATAL_ERROR "${PROGRAM}.debug carries no debug information")
endif()

execute_process(COMMAND ${PROGRAM} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the stripped ${PROGRAM} does not run: ${status}")
endif()
