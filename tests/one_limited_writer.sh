#!/usr/bin/env bash
# Every write of a project's "project.json" or of a scene's metadata file ("scenes/<id>.json") goes
# through the project's one limited writer (src/project/project_file_writes.h), which checks the
# manifest's limit, each scene file's limit and the scene files' total, the same ones the open
# enforces, before the first write: a file written past them would lock the user out of the
# project. This lists any write of such a file by another way, and fails when there is one.
# tests/one_limited_writer.sh SOURCE_DIR
#
# Outside src/platform and the writer itself, no source may
#   - write JSON with atomic_json (no limit: for tests and tools only);
#   - write a manifest or a scene file with write_project_file, write_project_json or
#     project_json_text, or their forms beneath an opened folder (a limit per file, no total);
#   - hand a manifest or scene file to atomic_write, atomic_write_in, write_staged_file or
#     write_pretty_json, known
#     by its name ("project.json", "scenes/", a manifest or scene path) or by the serialised record
#     it writes (to_json(), pretty_json_bytes, pretty_text).
#
# Allowed: a managed run's returned files, written into a staging folder that is not yet a project
# after check_returned_sizes held them all to the same limits and total.
set -euo pipefail
if [[ $# -ne 1 ]]; then
  echo "usage: $0 SOURCE_DIR" >&2
  exit 2
fi
src="$1/src"

found=$(find "$src" \( -name '*.cpp' -o -name '*.h' \) -not -path "$src/platform/*" \
  -not -path "$src/project/project_file_writes.cpp" -not -path "$src/project/json_files.cpp" -print0 | sort -z \
  | xargs -0 perl -0777 -ne '
      my @allowed = (
          qr{/src/cloud/managed_runs/managed_agent_install\.cpp:\d+: write_staged_file\((staging / "project\.json"|scene_file), pretty_text\((returned\.manifest|scene\.metadata), text\)\)$},
      );
      my $named = qr{project\.json|"scenes/|(?<![\w])(manifest_path|manifest_target|manifest_file|scene_path|scene_file|metadata_path|metadata_file|stored\.entry|file\.entry)\b};
      my $serialised = qr{\.to_json\(\)|pretty_json_bytes|pretty_text|to_pretty|write_pretty};
      while (/(?<![\w])(atomic_json|atomic_write|atomic_write_in|write_staged_file|write_pretty_json|write_project_file|write_project_file_in|write_project_json|write_project_json_in|project_json_text)\s*\(((?:[^()]|\((?2)\))*)\)/g) {
          my ($call, $arguments, $at) = ($1, $2, $-[0]);
          my $line = 1 + (substr($_, 0, $at) =~ tr/\n//);
          (my $shown = $arguments) =~ s/\s+/ /g;
          $shown =~ s/^ | $//g;
          # A declaration or definition names the parameter types.
          next if $shown =~ /\b(const|std::string_view|ProjectFileKind kind)\b/ && $shown !~ /::(ProjectManifest|SceneMetadata)\b/;
          my $what = "$ARGV:$line: $call($shown)";
          next if grep { $what =~ $_ } @allowed;
          if ($call eq "atomic_json") {
              print "$what writes a project file without the open'"'"'s limit\n";
          } elsif ($call =~ /^(write_project_file|write_project_file_in|write_project_json|write_project_json_in|project_json_text)$/) {
              print "$what keeps no scene total\n" if $shown =~ /ProjectFileKind::(ProjectManifest|SceneMetadata)\b/;
          } elsif ($shown =~ $named || $shown =~ $serialised) {
              print "$what writes a manifest or scene file around the limited writer\n";
          }
      }' || true)

if [[ -n "$found" ]]; then
  printf '%s\n' "$found"
  echo "writes of project.json or scene files outside src/project/project_file_writes.h: route them through it"
  exit 1
fi
echo "the sources checked: 1 passed, 0 failed"
