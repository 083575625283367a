#pragma once

// The folders a swap of a whole project folder leaves beside it when a kill cuts it short (a Cloud
// pull, a managed Agent install, a restore of a local backup). Where the file system exchanges two
// names in one step the project's path always holds a whole project; where it cannot (exFAT, FAT,
// some network shares) the old project is renamed to a hidden sibling first and the new one renamed
// into its place after, so a kill between the two leaves no project at the path. The names are
// the record:
// - ".{name}.kestrovan-backup-{id}" holds one of the two projects of install `id`: the new one
//   while it carries the install's mark (install_marker), the old one otherwise;
// - ".{name}.kestrovan-replaced-{id}" and ".{name}.kestrovan-displaced-{id}" hold the old project
//   that an install, or a restore, moved aside to put the new one in its place by a plain rename.
// The mark travels with the new project: a project in place that carries it is the new one of that
// install, whose old project is still to go into its backups.

#include <filesystem>
#include <string>
#include <string_view>

namespace project {

enum class SwapSibling { Backup, Replaced, Displaced };

// ".{name}.kestrovan-{backup|replaced|displaced}-{id}".
std::string swap_sibling_name(std::string_view name, SwapSibling kind, std::string_view id);

// The mark of install `id` inside the project folder `folder`: ".kestrovan/installing-{id}".
std::filesystem::path install_marker(const std::filesystem::path& folder, std::string_view id);

// Settles what a cut-short swap left beside the project folder at `project` (as given, existing or
// not), under the lock of each folder it moves, so that a swap still going on in another process is
// waited for:
// - no project at the path: the old project goes back to it;
// - the new project in place (it carries the mark): the old one goes into its backups as
//   "before-cloud-{id}", then the mark goes;
// - the old project in place: a new one that never took its place is renamed to a staging folder
//   that the next open removes (leftovers.h).
// Nothing is deleted here, and nothing is touched when no such sibling or mark is there. Best
// effort: what cannot be moved stays for the next open.
void settle_cut_short_swaps(const std::filesystem::path& project);

} // namespace project
