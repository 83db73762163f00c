# Helpers shared by the CMake files of the tree.

# GoogleTest: the host's package natively, built from Debian's sources for aarch64.
if(TARVEL_ARCH STREQUAL "aarch64")
  if(NOT TARGET gtest)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  endif()
  set(TARVEL_GTEST gtest gtest_main)
else()
  find_package(GTest REQUIRED)
  set(TARVEL_GTEST GTest::gtest GTest::gtest_main)
endif()

# Runner-side code: no exceptions, and x18 kept away from the compiler, since
# the guest's x18 must survive every path through runner code.
function(tarvel_runner_code target)
  target_compile_options(${target} PRIVATE ${TARVEL_PLAIN_CXX} -ffixed-x18)
endfunction()

# A freestanding aarch64 probe: position independent, no libc, 16 KiB segments.
function(tarvel_probe name)
  add_executable(${name} ${ARGN})
  target_link_libraries(${name} PRIVATE probe_rt)
  # Atomics inline: no libgcc helpers in a freestanding probe.
  target_compile_options(${name} PRIVATE -ffreestanding -fno-builtin -fPIE -fno-stack-protector
    -fno-asynchronous-unwind-tables -mno-outline-atomics -O2)
  target_link_options(${name} PRIVATE -nostdlib -static-pie -Wl,-z,max-page-size=16384
    -Wl,-z,common-page-size=16384 -Wl,--build-id=none)
endfunction()

# A test run through CTest with the common environment of the rig.
function(tarvel_add_test name)
  add_test(NAME ${name} COMMAND ${ARGN})
  set_tests_properties(${name} PROPERTIES TIMEOUT 300)
endfunction()
