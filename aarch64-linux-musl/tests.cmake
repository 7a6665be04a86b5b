# Target programs and their tests.  Each check program is built against
# the real sources and, where the fixture table asks for it, against a
# fixture with one planted fault.

set(expect ${top}/scripts/expect-status)
set(emu ${CMAKE_CROSSCOMPILING_EMULATOR})

check_program(memcmp_results results ${driver} memcmp)
check_program(tag_helpers_test helpers ${driver} memcmp)

# Fixtures from the table.
set(table ${top}/string/test/fixtures.tsv)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${table})
file(STRINGS ${table} rows REGEX "^[^#]")
foreach(row IN LISTS rows)
  string(REPLACE "\t" ";" cols "${row}")
  list(LENGTH cols k)
  if(NOT k EQUAL 5)
    message(FATAL_ERROR "fixtures.tsv: want 5 tab-separated columns and no ';' in: ${row}")
  endif()
  list(GET cols 0 fx)
  list(GET cols 1 from)
  list(GET cols 2 check)
  list(GET cols 4 expr)
  if(from STREQUAL "memcmp.S")
    set(orig ${top}/string/aarch64/memcmp.S)
    set(fs ${CMAKE_BINARY_DIR}/fixtures/${fx}.S)
  else()
    set(orig ${driver})
    set(fs ${CMAKE_BINARY_DIR}/fixtures/${fx}.cc)
  endif()
  if(NOT expr STREQUAL "-")
    add_custom_command(OUTPUT ${fs}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fixtures
      COMMAND ${top}/scripts/patch-routine ${orig} ${fs} ${expr}
      DEPENDS ${orig} ${table} ${top}/scripts/patch-routine VERBATIM)
    if(from STREQUAL "memcmp.S")
      memcmp_object(fx_${fx} ${fs})
      export_object(${fx} fx_${fx})
    endif()
  endif()
  if(DEFINED check_${check} AND NOT TARGET ${check}-${fx})
    if(from STREQUAL "memcmp.S")
      check_program(${check}-${fx} ${check} ${driver} fx_${fx})
    else()
      check_program(${check}-${fx} ${check} ${fs} memcmp)
    endif()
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

# The exhaustive sweep under tag checks and guard pages, and the routine
# called on a page with branch-target enforcement.
check_program(bti_test bti ${driver} memcmp)
add_test(NAME sweep COMMAND ${emu} $<TARGET_FILE:sweep>)
add_test(NAME bti COMMAND ${emu} $<TARGET_FILE:bti_test>)
# bti_test exits 77 when the CPU or kernel cannot enforce the pads.
set_tests_properties(bti PROPERTIES SKIP_RETURN_CODE 77)
set_tests_properties(sweep bti PROPERTIES LABELS emulated)
if(emu)
  list(GET emu 0 qemu)
  add_test(NAME sweep_without_mte_exits_255
    COMMAND ${expect} exit:255 -- ${qemu} -cpu cortex-a72 $<TARGET_FILE:sweep>)
  # The guard pages alone need no tagging.
  add_test(NAME sweep_pages_without_mte
    COMMAND ${qemu} -cpu cortex-a72 $<TARGET_FILE:sweep> --pages)
  add_test(NAME bti_without_bti_exits_77
    COMMAND ${expect} exit:77 -- ${qemu} -cpu cortex-a72 $<TARGET_FILE:bti_test>)
  set_tests_properties(sweep_without_mte_exits_255 sweep_pages_without_mte
    bti_without_bti_exits_77
    PROPERTIES LABELS emulated)
endif()
