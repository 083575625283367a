# CTest entries for a test binary: one per test suite (several small suites share one, a large one
# is cut into parts) instead of one per test case. Every entry is one process, and an instrumented
# process spends a good part of a second starting and exiting (relocations, global registration, the
# leak check), which on two thousand cases was a third of the whole test run. gtest's own output
# still names each failing case.
#
#   kestrovan_suite_entries(<target> [KEYRING_ENTRIES <name>=<filter>...] [KEYRING_TIMEOUT <s>]
#                           [KEYRING_COST <cost>])
#
# A module's binary holds its fast cases, its slow ones (files under slow/) and those that need the
# throw-away keyring (files under keyring/ or named *_keyring_test.cpp); see list_suite_entries.cmake.
# Fast entries are named <target>:..., slow ones <module>_slow_tests:...
#
# Suites are packed together in listing order until an entry holds PACK cases; a suite of more
# than SPLIT cases is cut into parts of at most SPLIT. An entry may take TIMEOUT for each of its
# cases, as each had on its own (a loaded machine slows every case alike). Its COST (cases times
# COST) makes CTest start the larger entries first on a tree without timings. Fast cases are quick
# and share a process in packs as large as the parts of a cut suite (packs of 16 started twice as
# many processes for the same cases, at up to a second of CPU each in the larger binaries); slow
# ones (real processes, real windows, real servers) take seconds each, so they share one in small
# parts only, which keeps the cores busy, and their cost starts them first, so that a long one never
# runs alone at the end while the other cores are idle.
#
# A crash sweep cut into parts gives each part an entry whose limit (SWEEP_TIMEOUT) is three times
# the longest a part took beside three runnable threads a core: a hang guard that a loaded machine
# does not reach.
#
# Every entry gets KESTROVAN_TEST_ENVIRONMENT_MODIFICATION (a CTest ENVIRONMENT_MODIFICATION value,
# such as the thread sanitizer's suppressions) when it is set.
#
# The binary lists its cases once, right after it is linked, like gtest_discover_tests.
set(KESTROVAN_SUITE_ENTRIES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/list_suite_entries.cmake)

function(kestrovan_suite_entries target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "KEYRING_TIMEOUT;KEYRING_COST" "KEYRING_ENTRIES")
  if(NOT arg_KEYRING_TIMEOUT)
    set(arg_KEYRING_TIMEOUT 120)
  endif()
  if(NOT arg_KEYRING_COST)
    set(arg_KEYRING_COST 0)
  endif()
  list(JOIN arg_KEYRING_ENTRIES "|" keyring_entries)
  string(REGEX REPLACE "_tests$" "_slow_tests" slow_prefix ${target})
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target})
  set(entries_file ${base}_entries.cmake)
  # Only when set, so that the other trees' entries are made by the same command as before.
  set(environment "")
  if(KESTROVAN_TEST_ENVIRONMENT_MODIFICATION)
    set(environment -D "ENVIRONMENT_MODIFICATION=${KESTROVAN_TEST_ENVIRONMENT_MODIFICATION}")
  endif()
  set(include_file ${base}_include.cmake)
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS ${entries_file}
    COMMAND ${CMAKE_COMMAND}
            -D "EXECUTABLE=$<TARGET_FILE:${target}>"
            -D "WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
            -D "FAST_PREFIX=${target}"
            -D "FAST_TIMEOUT=60"
            -D "FAST_COST=1"
            -D "FAST_PACK=40"
            -D "FAST_SPLIT=40"
            -D "SLOW_PREFIX=${slow_prefix}"
            -D "SLOW_TIMEOUT=300"
            -D "SLOW_COST=50"
            -D "SLOW_PACK=1"
            -D "SLOW_SPLIT=3"
            -D "SWEEP_TIMEOUT=450"
            -D "KEYRING_RUNNER=${CMAKE_CURRENT_SOURCE_DIR}/platform/credentials/keyring/run_with_keyring.sh"
            -D "KEYRING_ENTRIES=${keyring_entries}"
            -D "KEYRING_TIMEOUT=${arg_KEYRING_TIMEOUT}"
            -D "KEYRING_COST=${arg_KEYRING_COST}"
            ${environment}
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
