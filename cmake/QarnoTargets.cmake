# Shared compile settings and helpers for the component libraries.
#
# Every component includes headers by their path from the repository root,
# e.g. #include "qarno-core/src/eventbus.hpp", so equal file names in two
# components never shadow each other.

add_library(qarno_build_settings INTERFACE)
target_compile_features(qarno_build_settings INTERFACE cxx_std_20)
target_include_directories(qarno_build_settings INTERFACE ${PROJECT_SOURCE_DIR})
target_compile_definitions(qarno_build_settings INTERFACE
  OPENSSL_API_COMPAT=30000 OPENSSL_NO_DEPRECATED
  BOOST_ASIO_NO_DEPRECATED
  SPDLOG_ACTIVE_LEVEL=SPDLOG_LEVEL_TRACE)
# g++ 12 reports Asio's coroutine-frame allocation as mismatched once the
# frame's operator new (aligned_alloc inside) is inlined into a coroutine's
# ramp while its operator delete (free inside) is not; the pair is correct.
# g++ also counts a member left out of a designated initializer as missing
# although its default member initializer applies, and leaving such members
# out is how option structs are meant to be filled.
target_compile_options(qarno_build_settings INTERFACE
  -Wall -Wextra $<$<COMPILE_LANGUAGE:CXX>:-Wno-interference-size>
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-mismatched-new-delete>
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-missing-field-initializers>)
# Warnings as errors for the project's own code (dependencies are included as
# system headers, so theirs never count). Off by default so that a newer
# compiler's new warnings do not break a user's build; scripts/build and CI
# turn it on.
option(QARNO_WERROR "Treat compiler warnings in Qarno's own code as errors" OFF)
if(QARNO_WERROR)
  target_compile_options(qarno_build_settings INTERFACE -Werror)
endif()
# Line tables only (-g1, placed after the configuration's -g): backtraces and
# profiles keep function names and lines, and a compile takes a third less
# time (full debug info of coroutine frames is the costly part; measured in
# docs/performance.md). Configure with -DQARNO_FULL_DEBUG_INFO=ON for gdb.
option(QARNO_FULL_DEBUG_INFO "Full debug information in RelWithDebInfo builds" OFF)
if(NOT QARNO_FULL_DEBUG_INFO)
  target_compile_options(qarno_build_settings INTERFACE $<$<CONFIG:RelWithDebInfo>:-g1>)
endif()

# Unity builds: each target compiles its sources in batches, one compiler run
# per batch, so the Asio, Beast, JSON and GoogleTest templates the files share
# are parsed and instantiated once per batch instead of once per file (a cold
# build takes about half the CPU time). Names at file scope (anonymous
# namespaces included) must therefore differ between the files of a target.
# Inside a batch the sources are included, so g++ reads a coroutine of a
# source's anonymous namespace as if it came from a header and warns that its
# frame has internal-linkage members; the frame never leaves the file.
# Configure with -DQARNO_UNITY_BUILD=OFF to build file by file.
option(QARNO_UNITY_BUILD "Compile each target's sources in batches" ON)
if(QARNO_UNITY_BUILD)
  set(CMAKE_UNITY_BUILD ON)
  set(CMAKE_UNITY_BUILD_BATCH_SIZE 8)
  target_compile_options(qarno_build_settings INTERFACE
    $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:GNU>>:-Wno-subobject-linkage>)
  # The largest batches take up to 2.2 GB each, and Ninja starts cores + 2
  # compiles at once; on a small machine that runs out of memory. One compile
  # per 2.5 GB of the machine's memory, at least one (Ninja only).
  cmake_host_system_information(RESULT qarno_memory_mb QUERY TOTAL_PHYSICAL_MEMORY)
  math(EXPR qarno_compile_jobs "${qarno_memory_mb} / 2500")
  if(qarno_compile_jobs LESS 1)
    set(qarno_compile_jobs 1)
  endif()
  set_property(GLOBAL APPEND PROPERTY JOB_POOLS qarno_compile=${qarno_compile_jobs})
  set(CMAKE_JOB_POOL_COMPILE qarno_compile)
endif()

# qarno_library(<name> SOURCES ... [DEPS ...])
function(qarno_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_link_libraries(${name} PUBLIC qarno_build_settings ${ARG_DEPS})
endfunction()

# CTest labels, so that a kind of test can be run alone (ctest -L unit):
#   unit     in the test's own process, talking to loopback at most
#   process  starts build/bin/qarno or another binary of ours as a child
#   peer     talks to a real outside program or library (mosquitto, Node's
#            hap-controller / MCP SDK / ws, python3-zeroconf, promtool,
#            curl, nghttp)
#   netns    makes network namespaces (needs root; skips without)
#   fuzz     replays a fuzz target's corpus
# Every test carries at least one of them.
set(QARNO_TEST_LABELS unit process peer netns fuzz)

# qarno_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [TIMEOUT <seconds>]
#            [PROCESS_CASES <regex>...] [PEER_CASES <regex>...] [NETNS_CASES <regex>...])
# A GoogleTest executable whose cases CTest discovers one by one. Every case
# carries LABELS (default: unit), except the cases whose name (Suite.Case)
# matches a regex of a *_CASES list: those carry the labels of the lists they
# match instead. TIMEOUT, when given, is each case's limit in place of the
# run's default.
function(qarno_test name)
  if(NOT QARNO_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;LABELS;PROCESS_CASES;PEER_CASES;NETNS_CASES" ${ARGN})
  set(timeout_property)
  if(ARG_TIMEOUT)
    set(timeout_property TIMEOUT ${ARG_TIMEOUT})
  endif()
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  foreach(label ${ARG_LABELS})
    if(NOT label IN_LIST QARNO_TEST_LABELS)
      message(FATAL_ERROR "qarno_test(${name}): unknown label '${label}'")
    endif()
  endforeach()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qarno_build_settings ${ARG_DEPS}
    GTest::gmock GTest::gtest_main)
  if(NOT (ARG_PROCESS_CASES OR ARG_PEER_CASES OR ARG_NETNS_CASES))
    gtest_discover_tests(${name}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      PROPERTIES LABELS "${ARG_LABELS}" ${timeout_property}
      DISCOVERY_TIMEOUT 60)
  else()
    # Cases are known only once the executable is built, so their labels are
    # set when CTest reads the discovered list, by a script included after
    # it (the discovery's own include file is added to the same property
    # first). CTest adds labels to a test and never takes one away, so the
    # discovery sets none.
    gtest_discover_tests(${name}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      DISCOVERY_TIMEOUT 60)
    set(script "set(tests_file [==[${CMAKE_CURRENT_BINARY_DIR}/${name}[1]_tests.cmake]==])\n")
    string(APPEND script
      "if(EXISTS \"\${tests_file}\")\n"
      "  file(STRINGS \"\${tests_file}\" lines REGEX \"^add_test\\\\(\\\\[=\\\\[\")\n"
      "  foreach(line IN LISTS lines)\n"
      "    string(REGEX REPLACE \"^add_test\\\\(\\\\[=\\\\[([^]]*)\\\\]=\\\\].*\" \"\\\\1\" test \"\${line}\")\n"
      "    set(labels)\n")
    foreach(kind PROCESS PEER NETNS)
      string(TOLOWER ${kind} label)
      foreach(regex ${ARG_${kind}_CASES})
        string(APPEND script
          "    if(test MATCHES [==[${regex}]==])\n"
          "      list(APPEND labels ${label})\n"
          "    endif()\n")
      endforeach()
    endforeach()
    string(APPEND script
      "    if(NOT labels)\n"
      "      set(labels ${ARG_LABELS})\n"
      "    endif()\n"
      "    list(REMOVE_DUPLICATES labels)\n"
      "    set_tests_properties(\"\${test}\" PROPERTIES LABELS \"\${labels}\" ${timeout_property})\n"
      "  endforeach()\n"
      "endif()\n")
    set(script_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_case_labels.cmake)
    file(WRITE ${script_file} "${script}")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script_file})
  endif()
endfunction()

# qarno_bench(<name> SOURCES ... [DEPS ...])
function(qarno_bench name)
  if(NOT QARNO_BUILD_BENCH)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE qarno_build_settings ${ARG_DEPS}
    benchmark::benchmark benchmark::benchmark_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endfunction()

# qarno_fuzz_targets(<list file>)
# Every target of the list (cmake/fuzz_targets.txt, which scripts/fuzz reads
# too): with QARNO_FUZZ (clang, scripts/fuzz) a libFuzzer binary
# fuzz/qarno-fuzz-<name>; otherwise, when tests are built, a replay
# executable qarno-fuzz-<name>-replay that feeds every corpus file to the same
# LLVMFuzzerTestOneInput, registered with CTest (label "fuzz"). Only
# the target and the libraries it names are instrumented. clang 14's
# -fsanitize=function emits assembly it cannot encode for coroutine frames
# ("Cannot represent a difference across sections"), so that one check is
# left out. Called once every component is defined.
option(QARNO_FUZZ "Build libFuzzer targets (clang only)" OFF)
set(QARNO_FUZZ_SANITIZE -fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined)
function(qarno_fuzz_targets list_file)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${list_file})
  file(STRINGS ${list_file} lines REGEX "^[^#]")
  foreach(line ${lines})
    string(REGEX REPLACE "[ \t]+" ";" fields "${line}")
    list(POP_FRONT fields name dir)
    if(NOT name OR NOT dir OR NOT fields)
      message(FATAL_ERROR "${list_file}: cannot read the line '${line}'")
    endif()
    qarno_fuzz_target(qarno-fuzz-${name}
      SOURCE ${PROJECT_SOURCE_DIR}/${dir}/${name}_fuzz.cpp
      CORPUS ${PROJECT_SOURCE_DIR}/${dir}/corpus
      DEPS ${fields})
  endforeach()
endfunction()

function(qarno_fuzz_target name)
  cmake_parse_arguments(ARG "" "SOURCE;CORPUS" "DEPS" ${ARGN})
  if(QARNO_FUZZ)
    foreach(dep ${ARG_DEPS})
      get_target_property(done ${dep} QARNO_FUZZ_INSTRUMENTED)
      if(NOT done)
        target_compile_options(${dep} PRIVATE ${QARNO_FUZZ_SANITIZE} -fsanitize=fuzzer-no-link)
        set_target_properties(${dep} PROPERTIES QARNO_FUZZ_INSTRUMENTED ON)
      endif()
    endforeach()
    add_executable(${name} ${ARG_SOURCE})
    target_link_libraries(${name} PRIVATE qarno_build_settings ${ARG_DEPS})
    target_compile_options(${name} PRIVATE ${QARNO_FUZZ_SANITIZE} -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE ${QARNO_FUZZ_SANITIZE} -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  elseif(QARNO_BUILD_TESTS)
    add_executable(${name}-replay ${ARG_SOURCE} ${PROJECT_SOURCE_DIR}/cmake/fuzz_replay_main.cpp)
    target_link_libraries(${name}-replay PRIVATE qarno_build_settings ${ARG_DEPS})
    add_test(NAME ${name}-replay COMMAND ${name}-replay ${ARG_CORPUS})
    set_tests_properties(${name}-replay PROPERTIES LABELS fuzz)
  endif()
endfunction()
