# CTest entries for a test binary: one per test suite (several small suites share one, a large one
# is cut into parts) instead of one per test case. Every entry is one process, and an instrumented
# process spends a good part of a second starting and exiting (relocations, global registration, the
# leak check), which on two thousand cases was a third of the whole test run. gtest's own output
# still names each failing case.
#
#   kestrovan_suite_entries(<target> LABEL <label> TIMEOUT <seconds per case> COST <per case>
#                           PACK <cases> SPLIT <cases>)
#
# Suites are packed together in listing order until an entry holds PACK cases; a suite of more
# than SPLIT cases is cut into parts of at most SPLIT. An entry may take TIMEOUT for each of its
# cases, as each had on its own (a loaded machine slows every case alike). Its COST (cases times
# COST) makes CTest start the larger entries first on a tree without timings.
#
# The binary lists its cases once, right after it is linked, like gtest_discover_tests.
set(KESTROVAN_SUITE_ENTRIES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/list_suite_entries.cmake)

function(kestrovan_suite_entries target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABEL;TIMEOUT;COST;PACK;SPLIT" "")
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(entries_file ${base}_entries.cmake)
  set(include_file ${base}_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${entries_file}
    COMMAND ${CMAKE_COMMAND}
            -D "TARGET=${target}"
            -D "EXECUTABLE=$<TARGET_FILE:${target}>"
            -D "WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
            -D "LABEL=${arg_LABEL}"
            -D "TIMEOUT=${arg_TIMEOUT}"
            -D "COST=${arg_COST}"
            -D "PACK=${arg_PACK}"
            -D "SPLIT=${arg_SPLIT}"
            -D "OUTPUT=${entries_file}"
            -P ${KESTROVAN_SUITE_ENTRIES_SCRIPT}
    VERBATIM)
  file(WRITE ${include_file}
    "if(EXISTS \"${entries_file}\")\n"
    "  include(\"${entries_file}\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${include_file})
endfunction()
