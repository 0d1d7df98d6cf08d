# BLAKE3: the official C implementation as Debian ships it with librust-blake3-dev,
# compiled from its installed path (never copied into this repository).
file(GLOB QEL_BLAKE3_DIRS LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
list(SORT QEL_BLAKE3_DIRS)
list(POP_BACK QEL_BLAKE3_DIRS QEL_BLAKE3_DIR)
if(NOT QEL_BLAKE3_DIR OR NOT EXISTS "${QEL_BLAKE3_DIR}/blake3.h")
  message(FATAL_ERROR "BLAKE3 C sources not found: install librust-blake3-dev (make setup)")
endif()
message(STATUS "BLAKE3 C sources: ${QEL_BLAKE3_DIR}")

set(QEL_BLAKE3_SOURCES
  ${QEL_BLAKE3_DIR}/blake3.c
  ${QEL_BLAKE3_DIR}/blake3_dispatch.c
  ${QEL_BLAKE3_DIR}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  list(APPEND QEL_BLAKE3_SOURCES
    ${QEL_BLAKE3_DIR}/blake3_sse2_x86-64_unix.S
    ${QEL_BLAKE3_DIR}/blake3_sse41_x86-64_unix.S
    ${QEL_BLAKE3_DIR}/blake3_avx2_x86-64_unix.S
    ${QEL_BLAKE3_DIR}/blake3_avx512_x86-64_unix.S)
  set(QEL_BLAKE3_DEFS)
else()
  set(QEL_BLAKE3_DEFS BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()
add_library(qel_blake3 STATIC ${QEL_BLAKE3_SOURCES})
target_include_directories(qel_blake3 SYSTEM PUBLIC ${QEL_BLAKE3_DIR})
target_compile_definitions(qel_blake3 PRIVATE ${QEL_BLAKE3_DEFS})
set_target_properties(qel_blake3 PROPERTIES C_STANDARD 99)
