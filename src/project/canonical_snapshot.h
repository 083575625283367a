#pragma once

// The snapshot hash: the SHA-256 of a project's canonical tree, the content identity that this
// machine and the cloud compute alike for every revision. Every byte of the input is a contract.

#include "platform/result.h"

#include <string>
#include <vector>

namespace project_format {

// One file of the canonical tree: its path relative to the project ("/" separators) and its bytes.
struct CanonicalEntry {
    std::string path;
    std::string bytes;
};

// Orders `entries` by the bytes of their paths and hashes the domain tag "kestrovan.snapshot.v1",
// a zero byte, then per entry its path length (32-bit big-endian), the path, its canonical
// content's length (64-bit big-endian) and the content: a ".json" file re-written canonically
// without "updatedAt" members and with one line feed, any other file unchanged. The canonical forms
// of a larger tree are made a few entries ahead on helper threads of the blocking pool while this
// thread hashes; only those few are held at once. Errors, first offending entry in path order:
//   "Canonical path {path:?} is not normalized."
//   "Canonical path {path:?} collides by case."
//   "Canonical JSON file {path} is invalid: {error}"
//   "Canonical path {path:?} is too long."
Result<std::string> canonical_snapshot_hash(std::vector<CanonicalEntry> entries);

} // namespace project_format
