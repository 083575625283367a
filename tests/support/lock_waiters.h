#pragma once

// Whether a process waits for a file lock, read from the kernel's list of locks (/proc/locks),
// where each blocked request is shown with "->" before it:
//
//     1: -> FLOCK  ADVISORY  WRITE 4242 00:2f:131090 0 EOF
//
// so a test can act at the moment another process stands at a lock, instead of guessing when.

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <sys/types.h>

namespace test_support {

// True when process `pid` waits for a lock, on the file with inode `inode` when one is given.
inline bool waits_for_lock(pid_t pid, std::optional<ino_t> inode = std::nullopt)
{
    std::ifstream locks("/proc/locks");
    for (std::string line; std::getline(locks, line);) {
        std::istringstream words(line);
        std::string number, arrow, kind, mode, access, holder, file;
        if (!(words >> number >> arrow >> kind >> mode >> access >> holder >> file)) continue;
        if (arrow != "->" || holder != std::to_string(pid)) continue;
        if (!inode || file.substr(file.rfind(':') + 1) == std::to_string(*inode)) return true;
    }
    return false;
}

} // namespace test_support
