# Writes a copy of an export definition whose LIBRARY line names another
# module, so that every flavour of the DLL keeps darozo32.def's exports and
# ordinals without a second copy of the table.
file(READ "${DEF}" definition)
string(REGEX REPLACE "LIBRARY[ \t]+\"?[^\"\n]+\"?" "LIBRARY \"${MODULE}\"" definition "${definition}")
if(NOT definition MATCHES "LIBRARY \"${MODULE}\"")
  message(FATAL_ERROR "${DEF} has no LIBRARY line")
endif()
file(WRITE "${OUTPUT}" "${definition}")
