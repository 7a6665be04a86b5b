# Target programs and their tests.  Each check program is built against
# the real routine and, where the fixture table asks for it, against a
# fixture with one planted fault.

set(expect ${top}/scripts/expect-status)
set(emu ${CMAKE_CROSSCOMPILING_EMULATOR})

# The sources of each check program, besides the routine under test.
set(check_bug2 ${top}/string/test/bug2.cc)
set(check_results ${top}/string/test/memcmp_results.cc)

# Builds check program CHECK against routine object library LIB as NAME.
function(check_program name check lib)
  target_program(${name} ${check_${check}} $<TARGET_OBJECTS:${lib}>)
  target_include_directories(${name} PRIVATE ${top}/string/test)
endfunction()

check_program(memcmp_results results memcmp)

# The tagging helpers, linked without bug2's main.
add_library(tag_helpers OBJECT ${top}/string/test/bug2.cc)
target_compile_definitions(tag_helpers PRIVATE main=bug2_main)
target_program(tag_helpers_test ${top}/string/test/tag_helpers_test.cc
  $<TARGET_OBJECTS:tag_helpers> $<TARGET_OBJECTS:memcmp>)

# Fixtures from the table.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${top}/string/test/fixtures.tsv)
file(STRINGS ${top}/string/test/fixtures.tsv rows REGEX "^[^#]")
foreach(row IN LISTS rows)
  string(REPLACE "\t" ";" cols "${row}")
  list(GET cols 0 fx)
  list(GET cols 1 check)
  list(GET cols 3 expr)
  if(NOT expr STREQUAL "-")
    set(fs ${CMAKE_BINARY_DIR}/fixtures/${fx}.S)
    add_custom_command(OUTPUT ${fs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fixtures
      COMMAND ${top}/scripts/patch-routine ${top}/string/aarch64/memcmp.S ${fs} ${expr}
      DEPENDS ${top}/string/aarch64/memcmp.S ${top}/string/test/fixtures.tsv
              ${top}/scripts/patch-routine VERBATIM)
    memcmp_object(fx_${fx} ${fs})
    export_object(${fx} fx_${fx})
  endif()
  if(DEFINED check_${check} AND NOT TARGET ${check}-${fx})
    check_program(${check}-${fx} ${check} fx_${fx})
    set_target_properties(${check}-${fx} PROPERTIES
      RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fixtures)
  endif()
endforeach()

add_test(NAME bug2_exits_0_silently
  COMMAND ${expect} --silent exit:0 -- ${emu} $<TARGET_FILE:bug2>)
add_test(NAME memcmp_results COMMAND memcmp_results)
add_test(NAME tag_helpers COMMAND tag_helpers_test)
set_tests_properties(bug2_exits_0_silently memcmp_results tag_helpers
  PROPERTIES LABELS emulated)
if(emu)
  # Under a CPU model without memory tagging the request is refused.
  list(GET emu 0 qemu)
  add_test(NAME bug2_without_mte_exits_255
    COMMAND ${expect} exit:255 -- ${qemu} -cpu cortex-a72 $<TARGET_FILE:bug2>)
  set_tests_properties(bug2_without_mte_exits_255 PROPERTIES LABELS emulated)
endif()
