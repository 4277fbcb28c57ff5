# The two kinds of library of the stub's folders, compiled with this build's
# flags:
#   add_portable_library(NAME SOURCES...)  byte formats: no OS, no exceptions,
#                                          no heap; linked by the stub, stubtool,
#                                          the tests and the fuzzers
#   add_stub_code(NAME SOURCES...)         the stub's Win32 code: for Windows, or
#                                          for the host against tests/fake
# Both are OBJECT libraries, so each source is compiled once per build.

# Every target of ours compiles with these (googletest's own build excepted).
set(EXESTUB_WARNINGS -Wall -Wextra)
# The host-asan and host-tsan presets name their sanitizer for the tests that
# must know it (resource limits that a sanitizer's shadow memory cannot meet).
set(EXESTUB_SANITIZER "" CACHE STRING "address or thread when the build is instrumented")
if(EXESTUB_WERROR)
  list(APPEND EXESTUB_WARNINGS -Werror)
endif()

if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  # Code generation that link-time optimisation repeats: the stub's link
  # (stubs/exestub) takes these too.
  set(STUB_CODEGEN_OPTIONS
    -Os                                # size over speed: the stub is downloaded
    -flto                              # whole-program size
    -mpreferred-stack-boundary=2       # Win32 needs 4-byte stack alignment only
    -fomit-frame-pointer)              # mingw keeps it by default; the stub needs no frame chain
  set(STUB_COMPILE_OPTIONS
    ${STUB_CODEGEN_OPTIONS}
    -fno-exceptions -fno-rtti          # nothing throws; no type information to carry
    -fno-asynchronous-unwind-tables    # no unwinder without a runtime
    -fno-stack-protector               # its check lives in the C runtime
    -fno-threadsafe-statics            # one thread, and no runtime guard functions
    -ffunction-sections -fdata-sections
    -ffat-lto-objects                  # plain objects too, for the test programs
    -mno-stack-arg-probe               # the stack is committed up front (see --stack in stubs/exestub)
    ${EXESTUB_WARNINGS})
  set(PORTABLE_COMPILE_OPTIONS ${STUB_COMPILE_OPTIONS})
  set(STUB_PLATFORM_DIR ${PROJECT_SOURCE_DIR}/system/platform/windows)
else()
  # 16-bit WCHAR, as on Windows; libc's wide-string functions are then unusable.
  set(STUB_COMPILE_OPTIONS -fshort-wchar ${EXESTUB_WARNINGS})
  set(PORTABLE_COMPILE_OPTIONS -fno-exceptions ${EXESTUB_WARNINGS})
  set(STUB_PLATFORM_DIR ${PROJECT_SOURCE_DIR}/system/platform/host)
endif()
# The sanitizers, in one place: the host-asan and host-tsan presets name one
# (EXESTUB_SANITIZER), the fuzz build always has ASan and UBSan.
set(EXESTUB_ASAN_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
if(EXESTUB_FUZZ)
  # Everything the fuzzers link is instrumented; they add libFuzzer's main.
  add_compile_options(${EXESTUB_ASAN_FLAGS} -fsanitize=fuzzer-no-link -g -O1)
elseif(EXESTUB_SANITIZER STREQUAL "address")
  add_compile_options(${EXESTUB_ASAN_FLAGS} -O1)
  add_link_options(-fsanitize=address,undefined)
elseif(EXESTUB_SANITIZER STREQUAL "thread")
  add_compile_options(-fsanitize=thread -O1)
  add_link_options(-fsanitize=thread)
elseif(EXESTUB_SANITIZER)
  message(FATAL_ERROR "EXESTUB_SANITIZER is address, thread or empty, not ${EXESTUB_SANITIZER}")
endif()

# The host tools meet hostile input: Debian's hardening, as hardening-check
# (devscripts) reads it, for every object of the host build. (CET is left
# out: its marking holds only when every object has it, and Debian 12's own
# start files do not.) Not under a sanitizer,
# whose own checks _FORTIFY_SOURCE's wrappers would bypass.
set(EXESTUB_HARDENING_LINK "")
if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows" AND NOT EXESTUB_FUZZ AND NOT EXESTUB_SANITIZER)
  add_compile_options(
    -fstack-protector-strong                  # canaries in functions with arrays or addresses taken
    -fstack-clash-protection                  # large frames probed page by page, never past the guard
    -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3)    # libc's checked copies, with sizes known at run time
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)     # -fPIE for programs, -fPIC for libraries
  set(EXESTUB_HARDENING_LINK
    -pie                                      # the program loads at a random address
    -Wl,-z,relro -Wl,-z,now)                  # full RELRO: relocations done at start, then read-only
endif()

function(add_portable_library name)
  add_library(${name} OBJECT ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_compile_options(${name} PRIVATE ${PORTABLE_COMPILE_OPTIONS})
endfunction()

function(add_stub_code name)
  add_library(${name} OBJECT ${ARGN})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${STUB_PLATFORM_DIR})
  target_compile_options(${name} PRIVATE ${STUB_COMPILE_OPTIONS})
  target_compile_definitions(${name} PUBLIC UNICODE _UNICODE)
endfunction()

# Every library of the stub's code, in the stub's link order.
set(STUB_CODE_LIBRARIES stub_system payload_extract tag_format tag_reader stub_command_line stub_sequence)
