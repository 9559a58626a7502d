# Run after a test executable is linked: lists its GoogleTest cases and writes a CTest file with
# one test per suite, which runs the suite's cases in one process. A sanitizer process costs most
# of a second to start and end on its own; a suite's cases share that, and a server its fixture
# starts for the suite. A suite named in PER_CASE gets one test per case instead.
#   cmake -D EXE=<executable> -D OUT=<ctest file> -D LABEL=<label> -D WORKDIR=<folder>
#         [-D CHUNK=<most cases in one process>] [-D PER_CASE=<suite;...>] -P suites.cmake
cmake_minimum_required(VERSION 3.20)
# By default a unit suite runs whole; the cases of a system suite mostly wait on the processes
# they start, so they are spread over parallel tests a few at a time.
if(NOT DEFINED CHUNK)
  set(CHUNK 0)
  if(LABEL STREQUAL "system")
    set(CHUNK 3)
  endif()
endif()
# The leak check at exit would double the listing's time.
set(ENV{ASAN_OPTIONS} "$ENV{ASAN_OPTIONS}:detect_leaks=0")
execute_process(COMMAND "${EXE}" --gtest_list_tests WORKING_DIRECTORY "${WORKDIR}" TIMEOUT 60
                OUTPUT_VARIABLE listing RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}")
endif()
# Parameter texts after "#" may hold list separators or brackets: only names are kept.
foreach(c ";" "[" "]")
  string(REPLACE "${c}" "_" listing "${listing}")
endforeach()
string(REPLACE "\n" ";" lines "${listing}")

set(suites "")
foreach(line IN LISTS lines)
  if(line MATCHES "^([^ #]+)\\.( *#.*)?$")
    set(suite "${CMAKE_MATCH_1}")
    if(NOT suite MATCHES "(^|/)DISABLED_")
      list(APPEND suites "${suite}")
      set("cases_${suite}" "")
    endif()
  elseif(line MATCHES "^  ([^ #]+)" AND DEFINED "cases_${suite}")
    set(case "${CMAKE_MATCH_1}")
    if(NOT case MATCHES "^DISABLED_")
      list(APPEND "cases_${suite}" "${case}")
    endif()
  endif()
endforeach()

set(text "")
foreach(suite IN LISTS suites)
  list(LENGTH "cases_${suite}" n)
  if(n EQUAL 0)
    continue()
  endif()
  if(suite IN_LIST PER_CASE)
    foreach(case IN LISTS "cases_${suite}")
      string(APPEND text "add_test([=[${suite}.${case}]=] \"${EXE}\" [=[--gtest_filter=${suite}.${case}]=])\n"
             "set_tests_properties([=[${suite}.${case}]=] PROPERTIES LABELS ${LABEL} TIMEOUT 300 "
             "WORKING_DIRECTORY \"${WORKDIR}\")\n")
    endforeach()
  else()
    # A suite of more than CHUNK cases runs as GoogleTest shards of at most that many, so that
    # suites that mostly wait still spread over parallel tests.
    set(shards 1)
    if(CHUNK GREATER 0 AND n GREATER CHUNK)
      math(EXPR shards "(${n} + ${CHUNK} - 1) / ${CHUNK}")
    endif()
    # The time-out a case had on its own, for each case; a hang still ends within half an hour.
    math(EXPR timeout "300 * ((${n} + ${shards} - 1) / ${shards})")
    if(timeout GREATER 1800)
      set(timeout 1800)
    endif()
    math(EXPR last "${shards} - 1")
    foreach(i RANGE ${last})
      set(name "${suite}")
      set(env "")
      if(shards GREATER 1)
        math(EXPR k "${i} + 1")
        set(name "${suite}:${k}/${shards}")
        set(env "ENVIRONMENT [=[GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${i}]=] ")
      endif()
      string(APPEND text "add_test([=[${name}]=] \"${EXE}\" [=[--gtest_filter=${suite}.*]=])\n"
             "set_tests_properties([=[${name}]=] PROPERTIES LABELS ${LABEL} TIMEOUT ${timeout} ${env}"
             "WORKING_DIRECTORY \"${WORKDIR}\")\n")
    endforeach()
  endif()
endforeach()
file(WRITE "${OUT}" "${text}")
