# Run by kestrovan_suite_entries (SuiteEntries.cmake) after a test binary is linked: asks the binary
# for its cases and the file each is defined in, and writes the CTest entries, each running one or
# more whole suites or a part of one.
#
# A module's fast, slow and keyring tests share one binary; the folder of a case's file decides its
# kind: "slow/" files are slow, "keyring/" and "*_keyring_test.cpp" files keyring. Fast and slow
# entries are named after the binaries they once had of their own (<module>_tests and
# <module>_slow_tests) and keep their labels, limits and costs. Keyring cases run only inside the
# throw-away keyring, in the entries named by KEYRING_ENTRIES ("name=filter|..."); the filter "*"
# takes every keyring case that no other entry of the binary names.

cmake_policy(VERSION 3.25)

# Listing runs no case, so the leak check at its exit, a good part of an instrumented process's
# cost, would only repeat the one every entry's run makes.
if("$ENV{ASAN_OPTIONS}" STREQUAL "")
  set(ENV{ASAN_OPTIONS} "detect_leaks=0")
else()
  set(ENV{ASAN_OPTIONS} "$ENV{ASAN_OPTIONS}:detect_leaks=0")
endif()
execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests "--gtest_output=json:${OUTPUT}.json"
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT 120
  RESULT_VARIABLE result
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} could not list its tests (${result}):\n${listing}\n${errors}")
endif()
file(READ "${OUTPUT}.json" json)
file(REMOVE "${OUTPUT}.json")

set(kinds fast slow keyring)
foreach(kind IN LISTS kinds)
  set(suites_${kind} "")
endforeach()

# Disabled cases are not run by a filter and get no entry.
string(JSON suite_count LENGTH "${json}" testsuites)
if(suite_count EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} lists no tests")
endif()
math(EXPR last_suite "${suite_count} - 1")
foreach(i RANGE ${last_suite})
  string(JSON suite GET "${json}" testsuites ${i} name)
  if(suite MATCHES "^DISABLED_|/DISABLED_")
    continue()
  endif()
  string(MAKE_C_IDENTIFIER "${suite}" key)
  set(kinds_${key} "")
  string(JSON case_count LENGTH "${json}" testsuites ${i} testsuite)
  math(EXPR last_case "${case_count} - 1")
  foreach(j RANGE ${last_case})
    string(JSON case GET "${json}" testsuites ${i} testsuite ${j} name)
    string(JSON source GET "${json}" testsuites ${i} testsuite ${j} file)
    if(case MATCHES "^DISABLED_")
      continue()
    endif()
    if(source MATCHES "(/keyring/[^/]*|_keyring_test\\.cpp)$")
      set(kind keyring)
    elseif(source MATCHES "/slow/[^/]*$")
      set(kind slow)
    else()
      set(kind fast)
    endif()
    if(NOT kind IN_LIST kinds_${key})
      list(APPEND kinds_${key} ${kind})
      list(APPEND suites_${kind} "${suite}")
      set(cases_${kind}_${key} "")
    endif()
    list(APPEND cases_${kind}_${key} "${case}")
  endforeach()
endforeach()

# The filter that runs exactly the cases of `suite` of one kind: the whole suite unless its cases
# are spread over files of several kinds.
function(suite_filter out kind suite)
  string(MAKE_C_IDENTIFIER "${suite}" key)
  list(LENGTH kinds_${key} spread)
  if(spread EQUAL 1)
    set(${out} "${suite}.*" PARENT_SCOPE)
  else()
    list(TRANSFORM cases_${kind}_${key} PREPEND "${suite}." OUTPUT_VARIABLE cases)
    list(JOIN cases ":" joined)
    set(${out} "${joined}" PARENT_SCOPE)
  endif()
endfunction()

# An entry whose every case skipped itself (a missing display, running as root) is reported as
# skipped; one where any case failed, or leaked after gtest's summary, is not.
string(CONCAT skip_regex
  "\\[  PASSED  \\] 0 tests\\.\n"
  "\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n"
  "(\\[  SKIPPED \\] [^\n]*\n)*$")

# The environment every entry runs with, if any (see SuiteEntries.cmake).
set(environment "")
if(DEFINED ENVIRONMENT_MODIFICATION AND NOT ENVIRONMENT_MODIFICATION STREQUAL "")
  set(environment " ENVIRONMENT_MODIFICATION [==[${ENVIRONMENT_MODIFICATION}]==]")
endif()

set(content "")
function(add_entry name filter count)
  math(EXPR timeout "${timeout_per_case} * ${count}")
  math(EXPR cost "${count} * ${cost_per_case}")
  string(APPEND content
    "add_test([==[${prefix}:${name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${prefix}:${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
    " LABELS ${label} TIMEOUT ${timeout} COST ${cost} SKIP_REGULAR_EXPRESSION [==[${skip_regex}]==]${environment})\n")
  set(content "${content}" PARENT_SCOPE)
endfunction()

set(pack_names "")
set(pack_filter "")
set(pack_count 0)
function(flush_pack)
  if(pack_count GREATER 0)
    # CTest pads every line of its report to the longest name: a long pack is named by its first
    # suite and how many follow.
    list(JOIN pack_names "+" name)
    string(LENGTH "${name}" length)
    if(length GREATER 60)
      list(GET pack_names 0 first)
      list(LENGTH pack_names others)
      math(EXPR others "${others} - 1")
      set(name "${first}(+${others})")
    endif()
    list(JOIN pack_filter ":" filter)
    add_entry("${name}" "${filter}" ${pack_count})
  endif()
  set(content "${content}" PARENT_SCOPE)
  set(pack_names "" PARENT_SCOPE)
  set(pack_filter "" PARENT_SCOPE)
  set(pack_count 0 PARENT_SCOPE)
endfunction()

# A sweep cut into parts (a suite "Parts/<Suite>" whose cases are "<Case>/<part>", see
# tests/support/crash_points.h) runs each part in an entry of its own, "<Suite>[<part>/<parts>]":
# the parts exist to keep each entry well inside its limit, SWEEP_TIMEOUT.
function(add_part_entries suite runner)
  string(REGEX REPLACE "^Parts/" "" name "${suite}")
  string(MAKE_C_IDENTIFIER "${suite}" key)
  list(LENGTH cases_${kind}_${key} parts)
  set(part 0)
  foreach(case IN LISTS cases_${kind}_${key})
    math(EXPR part "${part} + 1")
    set(entry "${name}[${part}/${parts}]")
    if(runner STREQUAL "")
      set(timeout_per_case ${SWEEP_TIMEOUT})
      add_entry("${entry}" "${suite}.${case}" 1)
    else()
      string(APPEND content
        "add_test([==[${entry}]==] [==[${runner}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${suite}.${case}]==])\n"
        "set_tests_properties([==[${entry}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
        " LABELS slow TIMEOUT ${SWEEP_TIMEOUT} COST ${KEYRING_COST}"
        " SKIP_REGULAR_EXPRESSION [==[${skip_regex}]==]${environment})\n")
    endif()
  endforeach()
  set(content "${content}" PARENT_SCOPE)
endfunction()

# Suites are packed together in listing order until an entry holds PACK cases; a suite of more
# than SPLIT cases is cut into parts of at most SPLIT.
foreach(kind fast slow)
  string(TOUPPER ${kind} upper)
  set(prefix "${${upper}_PREFIX}")
  set(label ${kind})
  set(timeout_per_case ${${upper}_TIMEOUT})
  set(cost_per_case ${${upper}_COST})
  set(pack_limit ${${upper}_PACK})
  set(split ${${upper}_SPLIT})
  foreach(suite IN LISTS suites_${kind})
    if(suite MATCHES "^Parts/")
      add_part_entries("${suite}" "")
      continue()
    endif()
    string(MAKE_C_IDENTIFIER "${suite}" key)
    list(LENGTH cases_${kind}_${key} count)
    if(count GREATER split)
      math(EXPR parts "(${count} + ${split} - 1) / ${split}")
      set(part 0)
      set(filter "")
      set(in_part 0)
      foreach(case IN LISTS cases_${kind}_${key})
        list(APPEND filter "${suite}.${case}")
        math(EXPR in_part "${in_part} + 1")
        # Parts of even size: the first ones take the remainder.
        math(EXPR size "${count} / ${parts}")
        math(EXPR remainder "${count} % ${parts}")
        if(part LESS remainder)
          math(EXPR size "${size} + 1")
        endif()
        if(in_part EQUAL size)
          math(EXPR part "${part} + 1")
          list(JOIN filter ":" joined)
          add_entry("${suite}[${part}/${parts}]" "${joined}" ${in_part})
          set(filter "")
          set(in_part 0)
        endif()
      endforeach()
      continue()
    endif()
    suite_filter(filter ${kind} "${suite}")
    list(APPEND pack_names "${suite}")
    list(APPEND pack_filter "${filter}")
    math(EXPR pack_count "${pack_count} + ${count}")
    if(NOT pack_count LESS pack_limit)
      flush_pack()
    endif()
  endforeach()
  flush_pack()
endforeach()

# Keyring entries run the binary through the keyring runner, each under the name it is known by.
# An entry's filter names whole suites; "*" stands for the keyring suites no other entry names.
string(REPLACE "|" ";" keyring_entries "${KEYRING_ENTRIES}")
set(named "")
foreach(entry IN LISTS keyring_entries)
  string(REGEX REPLACE "^[^=]*=" "" filter "${entry}")
  if(NOT filter STREQUAL "*")
    string(REPLACE ":" ";" patterns "${filter}")
    list(APPEND named ${patterns})
  endif()
endforeach()
set(rest "")
set(kind keyring)
foreach(suite IN LISTS suites_keyring)
  if(suite MATCHES "^Parts/")
    add_part_entries("${suite}" "${KEYRING_RUNNER}")
  elseif(NOT "${suite}.*" IN_LIST named)
    suite_filter(filter keyring "${suite}")
    list(APPEND rest "${filter}")
  endif()
endforeach()
list(JOIN rest ":" rest)
set(keyring_taken "")
foreach(entry IN LISTS keyring_entries)
  string(REGEX MATCH "^[^=]*" name "${entry}")
  string(REGEX REPLACE "^[^=]*=" "" filter "${entry}")
  if(filter STREQUAL "*")
    set(filter "${rest}")
    set(keyring_taken "${rest}")
  endif()
  if(filter STREQUAL "")
    message(FATAL_ERROR "${EXECUTABLE}: the keyring entry ${name} has no cases to run")
  endif()
  string(APPEND content
    "add_test([==[${name}]==] [==[${KEYRING_RUNNER}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
    " LABELS slow TIMEOUT ${KEYRING_TIMEOUT} COST ${KEYRING_COST}"
    " SKIP_REGULAR_EXPRESSION [==[${skip_regex}]==]${environment})\n")
endforeach()
if(NOT rest STREQUAL "" AND keyring_taken STREQUAL "")
  message(FATAL_ERROR "${EXECUTABLE}: keyring cases that no keyring entry runs: ${rest}")
endif()

file(WRITE "${OUTPUT}" "${content}")
