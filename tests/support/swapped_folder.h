#pragma once

// A folder of a project swapped for a link to a folder outside it while a change is under way, as
// another user of a shared folder or a sync client applying a collaborator's change can do: the
// folder is moved aside within the project and a link to "outside" takes its name. "outside" holds
// files of the names the change writes; every change and write step after the swap looks whether
// it changed, so that a file made, moved or written there is seen even when it goes again before
// the change ends.

#include "platform/write_watch.h"
#include "support/files.h"
#include "support/write_log.h"

#include <filesystem>
#include <fmt/format.h>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_support {

class SwappedFolder {
public:
    // `outside` is made, holding "their <name>" at each of `names`.
    SwappedFolder(
        std::filesystem::path root, std::filesystem::path outside, const std::vector<std::string>& names)
        : m_root(std::move(root))
        , m_outside(std::move(outside))
    {
        std::filesystem::create_directories(m_outside);
        for (const std::string& name : names)
            write_text(m_outside / name, fmt::format("their {}", name));
        m_before = folder_tree(m_outside);
    }

    // Takes what "outside" holds now as what it held before (after a test put more there).
    void outside_as_before() { m_before = folder_tree(m_outside); }

    // Moves the project's folder `relative` to "<relative>.moved" and puts a link to "outside" at
    // its name.
    void swap(const std::filesystem::path& relative)
    {
        std::filesystem::rename(
            m_root / relative, m_root / std::filesystem::path(relative.native() + ".moved"));
        std::filesystem::create_directory_symlink(m_outside, m_root / relative);
        m_swapped = true;
    }
    bool swapped() const { return m_swapped; }

    // Notes what "outside" holds when it differs from before.
    void look_outside()
    {
        const auto now = folder_tree(m_outside);
        if (now == m_before) return;
        std::string listing;
        for (const auto& [name, bytes] : now)
            listing += fmt::format("{} ({} bytes) ", name, bytes.size());
        m_reached.push_back(listing);
    }

    // Each state of "outside" that differed from before, at any change or write step seen and now.
    std::vector<std::string> reached()
    {
        look_outside();
        return m_reached;
    }

    const std::filesystem::path& outside() const { return m_outside; }

private:
    std::filesystem::path m_root;
    std::filesystem::path m_outside;
    std::map<std::string, std::string> m_before;
    std::vector<std::string> m_reached;
    bool m_swapped = false;
};

// Swaps `relative` right after a write first puts a file named `written` in place (its Named
// step), and looks outside at every change and write step from then on, while it lives (test
// builds only: `active()` is false otherwise).
class SwapAfterWrite {
public:
    SwapAfterWrite(SwappedFolder& race, std::filesystem::path relative, std::string written)
        : m_changes([&race](std::string_view, const std::filesystem::path& path) {
            if (race.swapped() && path.filename() != "project.lock") race.look_outside();
            return 0;
        })
    {
        m_watching
            = files::watch_writes([&race, relative = std::move(relative), written = std::move(written)](
                                      files::WriteStep step, const std::filesystem::path& target) {
                  if (!race.swapped() && step == files::WriteStep::Named && target.filename() == written)
                      race.swap(relative);
                  if (race.swapped()) race.look_outside();
              });
    }
    ~SwapAfterWrite() { files::watch_writes({}); }
    SwapAfterWrite(const SwapAfterWrite&) = delete;
    SwapAfterWrite& operator=(const SwapAfterWrite&) = delete;

    bool active() const { return m_watching && m_changes.active(); }

private:
    ChosenChanges m_changes;
    bool m_watching = false;
};

} // namespace test_support
