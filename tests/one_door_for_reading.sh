#!/usr/bin/env bash
# Every read of a project file, a record, the cloud sidecar or the editor's own state goes through
# the file layer's read door (src/platform/files.h): the size from the descriptor before anything
# is allocated, no link followed, a limit for each kind of file. This lists any read outside
# src/platform that opens a file by another way, and fails when there is one.
# tests/one_door_for_reading.sh SOURCE_DIR BUILD_DIR
#
# The door has no unbounded form, so a whole-file read through it always names a limit (the
# compiler holds every call to that). What the compiler cannot hold is a read that goes around the
# door: a C or C++ stream, GLib's whole-file and stream reads, a mapping, or a descriptor opened for
# reading with open(2) or openat(2). Symbols are hard to miss, so the built objects outside the
# platform layer must not call those functions; the sources are read too, for an open(2) that
# leaves only libc's symbol (folders may be opened so, files only through the door:
# files::open_without_following, open_to_read, open_in_folder, open_beneath).
#
# The platform's own libraries that build on the file layer (the http client's upload of a file,
# the credential store, the GLib holders) are held to the same door; only src/platform's own
# files, the door itself, are left out.
#
# Allowed outside the file layer: the window's test report (it reads the test's own script, named
# by the test's environment, not a file of the user's: src/shell/window/test_report.cpp),
# tools/embed_folder (the build-time tool that reads editor/dist into the embedded table) and the
# bundled FFmpeg payload, a file of the installation that is unpacked in pieces
# (src/export/ffmpeg.cpp).
set -euo pipefail
if [[ $# -ne 2 ]]; then
  echo "usage: $0 SOURCE_DIR BUILD_DIR" >&2
  exit 2
fi
src="$1/src"
build="$2"
found=""

# --- The built objects -----------------------------------------------------------------------------
c_functions='fopen|fopen64|freopen|freopen64|g_file_get_contents|g_file_load_contents|g_file_load_partial_contents_async|g_file_load_contents_async|g_file_read|g_file_read_async|g_mapped_file_new|g_mapped_file_new_from_fd|mmap|mmap64'
calls_pattern=": calls ((${c_functions})(@.*)?\$|std::basic_i?fstream<|std::basic_filebuf<.*>::open\\()"
source "$(dirname "${BASH_SOURCE[0]}")/door_objects.sh"
door_objects --with-platform-parts "$build" '/CMakeFiles/shell_window\.dir/test_report\.cpp\.o$' '/CMakeFiles/embed_assets_core\.dir/'
found+=$(nm -A -u -C "${objects[@]}" | sed -E "s|^$build/||; s/:[[:space:]]*U[[:space:]]+/: calls /" \
  | grep -E "$calls_pattern" || true)
[[ -n "$found" ]] && found+=$'\n'

# --- The sources ---------------------------------------------------------------------------------
# A stream, GLib read or mapping that no object shows yet (a template no one instantiates).
pattern='fopen\(|std::(i|)fstream|basic_i?fstream|g_file_get_contents|g_file_load_contents|g_file_read\(|g_mapped_file_new|(^|[^[:alnum:]_])mmap\('
found+=$(grep -rnE "$pattern" "$src" --include='*.cpp' --include='*.h' \
  | grep -vE "^$src/platform/[^/]+:" | grep -v "^$src/shell/window/test_report\.cpp:" || true)
[[ -n "$found" && "${found: -1}" != $'\n' ]] && found+=$'\n'
# An open(2) or openat(2) for reading (O_RDONLY or O_RDWR) of anything but a folder (O_DIRECTORY,
# O_PATH) or a file it creates (O_CREAT, O_TMPFILE: the write door's check), also when its flags
# are on another line.
found+=$(find "$src" \( -name '*.cpp' -o -name '*.h' \) \( -not -path "$src/platform/*" -o -path "$src/platform/*/*" \) \
  -not -path "$src/export/ffmpeg.cpp" -print0 | sort -z \
  | xargs -0 perl -0777 -ne '
      while (/(?:(?<![\w:])::|(?<![\w.>:]))(open|openat|open64|openat64)\s*\(([^;]*?)\)\s*[;)]/g) {
          my ($call, $arguments, $at) = ($1, $2, $-[0]);
          next unless $arguments =~ /\bO_(RDONLY|RDWR)\b/;
          next if $arguments =~ /\bO_(DIRECTORY|PATH|CREAT|TMPFILE)\b/;
          my $mode = $arguments =~ /\bO_RDWR\b/ ? "O_RDWR" : "O_RDONLY";
          my $line = 1 + (substr($_, 0, $at) =~ tr/\n//);
          print "$ARGV:$line: $call(..., $mode) reads a file outside the read door\n";
      }' || true)

if [[ -n "${found//$'\n'/}" ]]; then
  printf '%s\n' "$found" | sed '/^$/d'
  echo "reads outside the read door: route them through src/platform/files.h"
  exit 1
fi
echo "${#objects[@]} objects and the sources checked: 1 passed, 0 failed"
