# Run by kestrovan_suite_entries (SuiteEntries.cmake) after a test binary is linked: asks the binary
# for its cases and writes the CTest entries, each running one or more whole suites or a part of one.

execute_process(COMMAND "${EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT 120
  RESULT_VARIABLE result
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${EXECUTABLE} could not list its tests (${result}):\n${listing}\n${errors}")
endif()

# The listing is "Suite." lines, each followed by "  Case" lines; parameterized ones carry a
# "  # GetParam() = ..." or "  # TypeParam = ..." comment. Disabled cases are not run by a filter
# and get no entry.
set(suites "")
string(REPLACE ";" "\\;" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suite "")
foreach(line IN LISTS lines)
  string(REGEX REPLACE "  #.*$" "" line "${line}")
  if(line MATCHES "^([^ ].*)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    string(MAKE_C_IDENTIFIER "${suite}" key)
    set(cases_${key} "")
    if(NOT suite MATCHES "^DISABLED_|/DISABLED_")
      list(APPEND suites "${suite}")
    endif()
  elseif(line MATCHES "^  ([^ ]+)$" AND NOT suite STREQUAL "")
    set(case "${CMAKE_MATCH_1}")
    if(NOT case MATCHES "^DISABLED_")
      list(APPEND cases_${key} "${case}")
    endif()
  endif()
endforeach()

# An entry whose every case skipped itself (a missing display, running as root) is reported as
# skipped; one where any case failed, or leaked after gtest's summary, is not.
string(CONCAT skip_regex
  "\\[  PASSED  \\] 0 tests\\.\n"
  "\\[  SKIPPED \\] [0-9]+ tests?, listed below:\n"
  "(\\[  SKIPPED \\] [^\n]*\n)*$")

set(content "")
function(add_entry name filter count)
  math(EXPR timeout "${TIMEOUT} * ${count}")
  math(EXPR cost "${count} * ${COST}")
  string(APPEND content
    "add_test([==[${TARGET}:${name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${filter}]==])\n"
    "set_tests_properties([==[${TARGET}:${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIR}]==]"
    " LABELS ${LABEL} TIMEOUT ${timeout} COST ${cost} SKIP_REGULAR_EXPRESSION [==[${skip_regex}]==])\n")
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

foreach(suite IN LISTS suites)
  string(MAKE_C_IDENTIFIER "${suite}" key)
  list(LENGTH cases_${key} count)
  if(count EQUAL 0)
    continue()
  endif()
  if(count GREATER SPLIT)
    math(EXPR parts "(${count} + ${SPLIT} - 1) / ${SPLIT}")
    set(part 0)
    set(filter "")
    set(in_part 0)
    foreach(case IN LISTS cases_${key})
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
  list(APPEND pack_names "${suite}")
  list(APPEND pack_filter "${suite}.*")
  math(EXPR pack_count "${pack_count} + ${count}")
  if(NOT pack_count LESS PACK)
    flush_pack()
  endif()
endforeach()
flush_pack()

file(WRITE "${OUTPUT}" "${content}")
