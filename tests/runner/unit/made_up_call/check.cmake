# A call list row whose handler does not exist fails the build, and the same
# program links once the handler is there.
# Run as: cmake -DCXX=<compiler> -DSRC=<source tree> -DOUT=<scratch folder> -P check.cmake
set(here ${SRC}/tests/runner/unit/made_up_call)
file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
set(flags -std=c++20 -fno-exceptions -fno-rtti -I${SRC}
  "-DLX_CALLS_DEF=\"tests/runner/unit/made_up_call/made_up.def\"")
set(sources ${SRC}/runner/linux/table.cpp ${here}/uses_table.cpp)

execute_process(COMMAND ${CXX} ${flags} -DDEFINE_HANDLER ${sources} -o ${OUT}/with_handler
  RESULT_VARIABLE with_rc OUTPUT_VARIABLE with_out ERROR_VARIABLE with_out)
if(NOT with_rc EQUAL 0)
  message(FATAL_ERROR "the program with its handler did not build:\n${with_out}")
endif()

execute_process(COMMAND ${CXX} ${flags} ${sources} -o ${OUT}/without_handler
  RESULT_VARIABLE without_rc OUTPUT_VARIABLE without_out ERROR_VARIABLE without_out)
if(without_rc EQUAL 0)
  message(FATAL_ERROR "a row whose handler does not exist built")
endif()
if(NOT without_out MATCHES "undefined reference to `lx_made_up_call")
  message(FATAL_ERROR "the build failed, but not for the missing handler:\n${without_out}")
endif()
message(STATUS "missing handler: the link failed naming lx_made_up_call")
