# Links the benchmark against the glibc installed in CONTEND_GLIBC_PREFIX instead of the
# system's. The executables are static, so the mutex they measure is that tree's libc.a.
# Sets CONTEND_GLIBC_COMPILE_OPTIONS, CONTEND_GLIBC_LINK_OPTIONS, CONTEND_GLIBC_VERSION
# and CONTEND_GLIBC_ORIGIN (where the tree came from, as JSON).
set(prefix "${CONTEND_GLIBC_PREFIX}")

# A refusal: one line naming what is wrong (indented, so that CMake prints it unwrapped).
function(glibc_refuse)
  string(JOIN "" text ${ARGN})
  message(FATAL_ERROR " ${text}")
endfunction()

if(CONTEND_SANITIZE)
  glibc_refuse("CONTEND_GLIBC_PREFIX needs the static build: the sanitized builds "
                      "link the system's shared glibc")
endif()
if(NOT EXISTS "${prefix}")
  glibc_refuse("CONTEND_GLIBC_PREFIX=${prefix}: no such directory")
elseif(NOT IS_DIRECTORY "${prefix}")
  glibc_refuse("CONTEND_GLIBC_PREFIX=${prefix}: not a directory")
endif()
foreach(file lib/crt1.o lib/crti.o lib/crtn.o lib/libc.a include/features.h
             include/gnu/libc-version.h include/pthread.h)
  if(NOT EXISTS "${prefix}/${file}")
    glibc_refuse("CONTEND_GLIBC_PREFIX=${prefix}: ${file} missing: not a glibc "
                        "install tree (tools/build-glibc makes one)")
  endif()
endforeach()

# A tree built for another machine (tools/build-glibc --target records it) cannot be
# linked by this compiler: say which, before the probe's link fails with an error about
# file formats.
if(EXISTS "${prefix}/contend-glibc.json")
  file(READ "${prefix}/contend-glibc.json" record)
  string(JSON tree_target ERROR_VARIABLE no_target GET "${record}" target)
  if(NOT no_target AND NOT tree_target MATCHES "^${CMAKE_SYSTEM_PROCESSOR}-")
    glibc_refuse("CONTEND_GLIBC_PREFIX=${prefix}: its glibc is built for ${tree_target}, "
                 "this build is for ${CMAKE_SYSTEM_PROCESSOR}: build with the preset of its "
                 "machine (aarch64-linux-gnu: cmake --preset aarch64)")
  endif()
endif()

# -B: the start files (crt1.o, crti.o, crtn.o) come from the tree; -L: so do libc.a and
# the rest; -isystem: its headers come before the system's.
set(CONTEND_GLIBC_COMPILE_OPTIONS "-isystem${prefix}/include")
set(CONTEND_GLIBC_LINK_OPTIONS "-B${prefix}/lib" "-L${prefix}/lib")

try_run(probe_ran probe_built
        SOURCES "${CMAKE_CURRENT_LIST_DIR}/glibc_probe.cpp"
        COMPILE_DEFINITIONS ${CONTEND_GLIBC_COMPILE_OPTIONS}
        LINK_OPTIONS -static ${CONTEND_GLIBC_LINK_OPTIONS}
        LINK_LIBRARIES Threads::Threads
        COMPILE_OUTPUT_VARIABLE probe_log
        RUN_OUTPUT_VARIABLE probe_said)
if(NOT probe_built)
  string(REGEX MATCH "[^\n]*(error|undefined reference)[^\n]*" first_error "${probe_log}")
  glibc_refuse("CONTEND_GLIBC_PREFIX=${prefix}: a static program cannot be linked "
                      "against it: ${first_error}")
endif()
if(NOT probe_ran EQUAL 0 OR NOT probe_said MATCHES "^([0-9]+\\.[0-9]+) ([0-9.]+)")
  string(STRIP "${probe_said}" probe_said)
  glibc_refuse("CONTEND_GLIBC_PREFIX=${prefix}: a program linked against it does "
                      "not run (exit ${probe_ran}): ${probe_said}")
endif()
set(headers "${CMAKE_MATCH_1}")
set(CONTEND_GLIBC_VERSION "${CMAKE_MATCH_2}")
if(NOT CONTEND_GLIBC_VERSION MATCHES "^${headers}(\\.|$)")
  glibc_refuse("CONTEND_GLIBC_PREFIX=${prefix}: its headers are glibc ${headers} "
                      "but its libc.a is glibc ${CONTEND_GLIBC_VERSION}")
endif()

# Where the tree came from: tools/build-glibc's record, or only the prefix.
if(EXISTS "${prefix}/contend-glibc.json")
  file(READ "${prefix}/contend-glibc.json" CONTEND_GLIBC_ORIGIN)
  string(STRIP "${CONTEND_GLIBC_ORIGIN}" CONTEND_GLIBC_ORIGIN)
else()
  string(REPLACE "\\" "\\\\" json_prefix "${prefix}")
  string(REPLACE "\"" "\\\"" json_prefix "${json_prefix}")
  set(CONTEND_GLIBC_ORIGIN "{\"glibc\": \"${CONTEND_GLIBC_VERSION}\", \"prefix\": \"${json_prefix}\"}")
endif()
message(STATUS "contend: linking against glibc ${CONTEND_GLIBC_VERSION} from ${prefix}")
