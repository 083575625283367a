#!/usr/bin/env bash
# Every change to a folder's names goes through the file layer (src/platform/name_changes.h), where
# it is a crash point in test builds and its new name is flushed: this lists any call outside
# src/platform that changes names on disk by another way, and fails when there is one.
# tests/one_door_to_the_disk.sh SOURCE_DIR
set -euo pipefail
src="$1/src"
pattern='(^|[^[:alnum:]_])::(rename|renameat|renameat2|link|linkat|unlink|unlinkat|mkdir|mkdirat|rmdir|symlink|symlinkat)\(|(fs|std::filesystem)::(rename|remove|remove_all|create_directory|create_directories|copy|copy_file|copy_symlink|create_symlink|create_directory_symlink|create_hard_link)\(|rename_without_replacing|::open(at)?\([^;]*O_CREAT|std::ofstream|fopen\('
# The window's test report is an appended log of the test hooks, not a file of the user's.
found=$(grep -rnE "$pattern" "$src" --include='*.cpp' --include='*.h' \
  | grep -v "^$src/platform/" | grep -v "^$src/shell/window/test_report.cpp:" || true)
if [[ -n "$found" ]]; then
  printf '%s\n' "$found"
  echo "changes on disk outside the file layer: route them through src/platform/name_changes.h"
  exit 1
fi
echo "1 passed, 0 failed"
