# A packager's optimised build (Release, -O3) of our own sources: warnings
# are not errors unless asked for, and asked for, the files GCC 12's -O3
# diagnostics (-Wrestrict) once stopped on compile without a warning.
#
#   cmake -DSOURCE_DIR=… -DWORK_DIR=… -DCXX=… [-DLAUNCHER=…] -P release_build.cmake
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE code OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT code EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGN}\n${out}")
  endif()
endfunction()

function(configure)
  run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR} -G "Unix Makefiles"
      -DCMAKE_BUILD_TYPE=Release -DZORVANE_TESTS=OFF -DCMAKE_CXX_COMPILER=${CXX}
      -DCMAKE_CXX_COMPILER_LAUNCHER=${LAUNCHER} ${ARGN})
  file(READ ${WORK_DIR}/compile_commands.json commands)
  set(commands "${commands}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
configure()
if(commands MATCHES "-Werror")
  message(FATAL_ERROR "a build that did not ask for it turns warnings into errors")
endif()

configure(-DZORVANE_WERROR=ON)
if(NOT commands MATCHES "-Werror")
  message(FATAL_ERROR "ZORVANE_WERROR=ON does not turn warnings into errors")
endif()
run(${CMAKE_COMMAND} --build ${WORK_DIR} --target src/common/files.cpp.o src/store/preview.cpp.o
    src/commands/vault_commands.cpp.o)
file(REMOVE_RECURSE ${WORK_DIR})
