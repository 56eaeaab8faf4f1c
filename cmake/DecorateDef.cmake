# Without this rewrite the 32-bit DLL does not link: its export definition
# names the functions undecorated, while a __stdcall function's symbol is
# _Name@bytes. Rewrites the definition into one whose entries carry the
# decoration (Name@bytes) found in the objects' symbols, so that the byte
# counts come from the compiled code and cannot go stale in a table.
string(REPLACE "|" ";" object_files "${OBJECTS}")
execute_process(COMMAND "${NM}" --defined-only -g ${object_files}
                OUTPUT_VARIABLE symbols RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on the library objects")
endif()

file(STRINGS "${DEF}" def_lines)
set(output "")
foreach(line IN LISTS def_lines)
  if(line MATCHES "^[ \t]+([A-Za-z_][A-Za-z0-9_]*)[ \t]+@([0-9]+)[ \t]*$")
    set(name "${CMAKE_MATCH_1}")
    set(ordinal "${CMAKE_MATCH_2}")
    if(NOT symbols MATCHES " T _${name}@([0-9]+)\n")
      message(FATAL_ERROR "no __stdcall definition of ${name} in the library objects")
    endif()
    string(APPEND output "    ${name}@${CMAKE_MATCH_1} @${ordinal}\n")
  else()
    string(APPEND output "${line}\n")
  endif()
endforeach()
file(WRITE "${OUTPUT}" "${output}")
