# cmake -DREADELF=... -DOBJ=... -P check-object.cmake
# Fails when OBJ has relocations against its code: it must run as it is.
execute_process(COMMAND ${READELF} -rW ${OBJ} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${READELF} cannot read ${OBJ}")
endif()
if(out MATCHES "Relocation section '(\\.rela?\\.text[^']*)'")
  message(FATAL_ERROR "${OBJ} has relocations against its code (${CMAKE_MATCH_1})")
endif()
