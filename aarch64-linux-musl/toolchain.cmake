# AArch64 Linux with musl, static.  Everything follows from the triple:
# on an x86_64 host the cross tools, on an AArch64 host the native ones.
set(TRIPLE aarch64-linux-musl)

string(REGEX REPLACE "-.*" "" _arch "${TRIPLE}")
string(REGEX REPLACE "^.*-" "" _libc "${TRIPLE}")
string(REGEX REPLACE "-[^-]*$" "-gnu" _gnu "${TRIPLE}")

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${_arch})

cmake_host_system_information(RESULT _host QUERY OS_PLATFORM)
if(_host STREQUAL _arch)
  set(CMAKE_C_COMPILER ${_libc}-gcc)
  set(CMAKE_CXX_COMPILER g++)
  set(_cc gcc)
else()
  set(CMAKE_C_COMPILER ${TRIPLE}-gcc)
  set(CMAKE_CXX_COMPILER ${_gnu}-g++)
  set(_cc ${_gnu}-gcc)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-${_arch} -cpu max)
endif()
set(CMAKE_ASM_COMPILER ${CMAKE_C_COMPILER})
set(TARGET_OBJDUMP ${_gnu}-objdump)
if(_host STREQUAL _arch)
  set(TARGET_OBJDUMP objdump)
endif()

# C++ here is the language alone: musl's C headers, no C++ runtime.
execute_process(COMMAND ${_cc} -print-file-name=include
  OUTPUT_VARIABLE _gccinc OUTPUT_STRIP_TRAILING_WHITESPACE)
set(_arch_flags "-march=armv8.5-a+memtag -fno-pie")
set(CMAKE_C_FLAGS_INIT "${_arch_flags}")
set(CMAKE_ASM_FLAGS_INIT "${_arch_flags}")
set(CMAKE_CXX_FLAGS_INIT "${_arch_flags} -nostdinc -isystem /usr/include/${TRIPLE} -isystem ${_gccinc} -fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-asynchronous-unwind-tables")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -no-pie")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
