#pragma once

// The most this process has held in memory at once since a start, past what it held then: the
// kernel's peak of resident memory, which writing "5" to clear_refs sets back to the present. For
// tests that show a path holds a file by its size or reads it in pieces, however many other cases
// ran in the same process before.

#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

class PeakMemory {
public:
    // Nothing where the kernel does not let the peak be set back.
    static std::optional<PeakMemory> start()
    {
        std::ofstream clear("/proc/self/clear_refs");
        if (!(clear << "5" << std::flush)) return std::nullopt;
        return PeakMemory(status_bytes("VmRSS:"));
    }
    uint64_t growth() const
    {
        const uint64_t peak = status_bytes("VmHWM:");
        return peak > m_start ? peak - m_start : 0;
    }

private:
    explicit PeakMemory(uint64_t start)
        : m_start(start)
    {
    }
    static uint64_t status_bytes(std::string_view field)
    {
        std::ifstream status("/proc/self/status");
        for (std::string line; std::getline(status, line);)
            if (line.starts_with(field)) return std::stoull(line.substr(field.size())) * 1024;
        return 0;
    }
    uint64_t m_start;
};

} // namespace test_support
