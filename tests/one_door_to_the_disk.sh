#!/usr/bin/env bash
# Every change to a folder's names goes through the file layer (src/platform/name_changes.h), where
# it is a crash point in test builds and its new name is flushed: this lists any call outside
# src/platform that changes names on disk by another way, and fails when there is one.
# tests/one_door_to_the_disk.sh SOURCE_DIR BUILD_DIR
#
# A spelling is easy to miss (an unqualified `rename(`, `std::remove(`, a `using` of
# std::filesystem, an `open(` whose flags are on the next line), a symbol is not: the built objects
# outside the platform layer must not call any function that changes names. The sources are read
# too, for what leaves no symbol of its own (an `open` that creates, a stream that writes).
#
# Allowed outside the file layer: the window's test report (an appended log of the test hooks, not
# a file of the user's) and tools/embed_folder (the build-time tool that writes the embedded table
# into the build folder).
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: $0 SOURCE_DIR BUILD_DIR" >&2
  exit 2
fi
src="$1/src"
build="$2"
found=""

# --- The built objects -----------------------------------------------------------------------------
# C and GLib functions that change names, and the std::filesystem functions that do (demangled).
c_functions='rename|renameat|renameat2|remove|unlink|unlinkat|rmdir|mkdir|mkdirat|link|linkat|symlink|symlinkat|creat|creat64|mkstemp|mkstemp64|mkstemps|mkstemps64|mkostemp|mkostemp64|mkostemps|mkostemps64|mkdtemp|tmpfile|tmpfile64|g_mkdir_with_parents|g_mkdir|g_rename|g_remove|g_unlink|g_rmdir|g_creat|g_mkstemp|g_mkstemp_full|g_mkdtemp|g_mkdtemp_full|g_file_open_tmp|g_dir_make_tmp|g_file_set_contents|g_file_set_contents_full|g_file_delete|g_file_trash|g_file_move|g_file_copy|g_file_make_directory|g_file_make_directory_with_parents|g_file_make_symbolic_link|g_file_create|g_file_replace|g_file_replace_contents|g_file_set_display_name'
fs_functions='remove|remove_all|rename|create_directory|create_directories|create_hard_link|create_symlink|create_directory_symlink|copy|copy_file|copy_symlink'
calls_pattern=": calls ((${c_functions})(@.*)?\$|std::filesystem::(${fs_functions})\\()"
source "$(dirname "${BASH_SOURCE[0]}")/door_objects.sh"
door_objects "$build" '/CMakeFiles/shell_window\.dir/test_report\.cpp\.o$' '/CMakeFiles/embed_assets_core\.dir/'
# One nm for all of them: "OBJECT:                 U SYMBOL" per undefined symbol.
found+=$(nm -A -u -C "${objects[@]}" | sed -E "s|^$build/||; s/:[[:space:]]*U[[:space:]]+/: calls /" \
  | grep -E "$calls_pattern" || true)
[[ -n "$found" ]] && found+=$'\n'

# --- The sources ---------------------------------------------------------------------------------
# A qualified call that the objects may not show yet (a template no one instantiates), a stream or
# a C file opened for writing (they leave only libstdc++'s and libc's own symbols), and an `open`
# that creates, also when its flags are on another line; files::open_file is the layer's own.
pattern='(^|[^[:alnum:]_])::(rename|renameat|renameat2|link|linkat|unlink|unlinkat|mkdir|mkdirat|rmdir|symlink|symlinkat)\(|(fs|std::filesystem)::(rename|remove|remove_all|create_directory|create_directories|copy|copy_file|copy_symlink|create_symlink|create_directory_symlink|create_hard_link)\(|rename_without_replacing|std::ofstream|fopen\('
found+=$(grep -rnE "$pattern" "$src" --include='*.cpp' --include='*.h' \
  | grep -v "^$src/platform/" | grep -v "^$src/shell/window/test_report.cpp:" || true)
[[ -n "$found" && "${found: -1}" != $'\n' ]] && found+=$'\n'
found+=$(find "$src" \( -name '*.cpp' -o -name '*.h' \) -not -path "$src/platform/*" -print0 | sort -z \
  | xargs -0 perl -0777 -ne '
      while (/(?:(?<![\w:])::|(?<![\w.>:]))(open|openat|open64|openat64)\s*\([^;]*?\b(O_CREAT|O_TMPFILE)\b/g) {
          my $line = 1 + (substr($_, 0, $-[0]) =~ tr/\n//);
          print "$ARGV:$line: $1(..., $2)\n";
      }' || true)

if [[ -n "${found//$'\n'/}" ]]; then
  printf '%s\n' "$found" | sed '/^$/d'
  echo "changes on disk outside the file layer: route them through src/platform/name_changes.h"
  exit 1
fi
echo "${#objects[@]} objects and the sources checked: 1 passed, 0 failed"
