// Reading one large "project.json" of small arrays and objects, for bench/large_json_memory.sh:
//   large_json generate FILE [MEGABYTES]   writes the document (deterministic; 50 MB by default)
//   large_json read PARSER FILE            reads FILE with PARSER (ours, nlohmann, nlohmann_ordered)
// A read prints one line: "<parse seconds> <peak RSS KiB> <RSS KiB before parsing> <values>".
// Each read runs in a process of its own, so the peak resident size belongs to that parser alone.

#include "platform/json/reader.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <sys/resource.h>

namespace {

// A small deterministic generator (xorshift), so every run reads the same bytes.
class Numbers {
public:
    // Each shift-and-xor step can be undone, so a state that is not zero never becomes zero. The
    // result is bits 16 to 47 of the state.
    uint32_t next()
    {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return static_cast<uint32_t>(m_state >> 16);
    }
    // Gives 0 to n - 1, and n must not be zero. The slight bias of the remainder does not matter
    // for sample data.
    uint32_t below(uint32_t n) { return next() % n; }

private:
    // The start must not be zero, because zero would stay zero through every step.
    uint64_t m_state = 0x9e3779b97f4a7c15ull;
};

// Shaped like the keyframe-heavy scenes that made the memory problem visible: many short arrays of
// small numbers, small objects with short keys, a few strings, booleans and nulls.
void write_layer(Numbers& numbers, size_t index, std::string& out)
{
    char buffer[256];
    auto append = [&](const char* format, auto... args) {
        // snprintf returns the length the text needs even when it was cut short, so each piece
        // must fit the buffer or the append would read past its end.
        const int length = std::snprintf(buffer, sizeof buffer, format, args...);
        out.append(buffer, static_cast<size_t>(length));
    };
    // Every draw advances the shared generator, so adding, removing or moving one changes all the
    // data after it. Three layers in four are visible.
    append("{\"id\":\"layer-%06zu\",\"visible\":%s,\"parent\":", index, numbers.below(4) ? "true" : "false");
    if (numbers.below(3) == 0)
        append("%u", numbers.below(1000));
    else
        out += "null";
    append(",\"position\":[%u,%u],\"scale\":[1,1],\"keys\":[", numbers.below(1920), numbers.below(1080));
    // A layer has 4 to 15 keys, six frames apart, so k = 3 lands on frame 18. The second number
    // runs from -100 to 99 and the third from 0 to 8.
    const uint32_t keys = 4 + numbers.below(12);
    for (uint32_t k = 0; k < keys; ++k) {
        if (k) out += ',';
        append("[%u,%d,%d", k * 6, static_cast<int>(numbers.below(200)) - 100,
            static_cast<int>(numbers.below(9)));
        // One key in four gets a fourth number, which is why the bracket is still open here. Two
        // integers make the decimal, so 7 and 5 give 7.05.
        if (numbers.below(4) == 0) append(",%u.%02u", numbers.below(10), numbers.below(100));
        out += ']';
    }
    out += "],\"easing\":[";
    const uint32_t eases = 1 + numbers.below(3);
    for (uint32_t e = 0; e < eases; ++e) {
        if (e) out += ',';
        append("{\"t\":%u,\"in\":[0.%02u,0],\"out\":[0.%02u,1]}", e * 12, numbers.below(100),
            numbers.below(100));
    }
    append("],\"color\":[%u,%u,%u,1]}", numbers.below(256), numbers.below(256), numbers.below(256));
}

int generate(const char* path, size_t megabytes)
{
    // Megabytes are decimal: 50 means 50,000,000 bytes.
    const size_t target = megabytes * 1000 * 1000;
    std::string out;
    // The slack holds the layer that crosses the target and the closing brackets, so the string
    // does not have to grow.
    out.reserve(target + 4096);
    out += "{\"schema\":\"kestrovan.project.v2\",\"name\":\"Large keyframe project\",\"layers\":[";
    Numbers numbers;
    // The size is checked before each layer, so the document ends a little above the target. With
    // a target of zero the layer array stays empty.
    for (size_t index = 0; out.size() < target; ++index) {
        if (index) out += ',';
        write_layer(numbers, index, out);
    }
    out += "]}\n";
    std::ofstream file(path, std::ios::binary);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    file.close();
    // Closing first flushes what is still buffered, so a late write error shows up in this test,
    // as does a failed open.
    if (!file) {
        std::fprintf(stderr, "could not write %s\n", path);
        return 1;
    }
    return 0;
}

// On Linux ru_maxrss is in KiB and is a high-water mark: it never falls when memory is freed.
long peak_kib()
{
    rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// Counts the value itself and everything nested in it, but not member names: [1,[2]] gives 4. The
// recursion goes as deep as the document.
size_t count_ours(const json::Value& value)
{
    size_t count = 1;
    if (value.is_array())
        for (const json::Value& element : value.as_array())
            count += count_ours(element);
    if (value.is_object())
        for (const json::Member& member : value.as_object())
            count += count_ours(member.value);
    return count;
}

// Iterating an nlohmann object yields its member values, so this follows the same rule as
// count_ours and the totals can be compared between parsers.
template<class Json>
size_t count_nlohmann(const Json& value)
{
    size_t count = 1;
    if (value.is_structured())
        for (const auto& element : value)
            count += count_nlohmann(element);
    return count;
}

template<class Parse, class Count>
int read_with(const std::string& text, Parse parse, Count count)
{
    // The text is already in memory, so this figure includes it, and the later peak minus this one
    // is what parsing added.
    const long before = peak_kib();
    const auto start = std::chrono::steady_clock::now();
    auto value = parse(text);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    // Taken before the count runs, so neither the time nor the peak includes walking the tree.
    // Being a peak, it also covers memory the parser used and released again.
    const long peak = peak_kib();
    std::printf("%.4f %ld %ld %zu\n", elapsed.count(), peak, before, count(value));
    return 0;
}

int read(std::string_view parser, const char* path)
{
    std::ifstream file(path, std::ios::binary | std::ios::ate);
    // The file was opened at its end, so the position is its size. A failed open reports -1, which
    // is raised to zero here and then caught by the check after the read.
    std::string text(static_cast<size_t>(std::max<std::streamoff>(file.tellg(), 0)), '\0');
    file.seekg(0);
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (!file) {
        std::fprintf(stderr, "could not read %s\n", path);
        return 1;
    }
    if (parser == "ours") {
        return read_with(
            text,
            [](const std::string& t) {
                auto value = json::parse(t);
                if (!value) {
                    std::fprintf(stderr, "%s\n", value.error().c_str());
                    std::exit(1);
                }
                // Moving the tree out avoids a copy, which would count towards both the time and
                // the peak.
                return std::move(*value);
            },
            count_ours);
    }
    if (parser == "nlohmann")
        return read_with(
            text, [](const std::string& t) { return nlohmann::json::parse(t); },
            count_nlohmann<nlohmann::json>);
    if (parser == "nlohmann_ordered")
        return read_with(
            text, [](const std::string& t) { return nlohmann::ordered_json::parse(t); },
            count_nlohmann<nlohmann::ordered_json>);
    // A string_view need not end in a null character, so its length is passed as the precision.
    std::fprintf(stderr, "unknown parser %.*s\n", static_cast<int>(parser.size()), parser.data());
    return 2;
}

} // namespace

// Exit code 1 means a file could not be read or written or our parser rejected the text, and 2
// means wrong usage or an unknown parser name.
int main(int argc, char** argv)
{
    if (argc >= 3 && std::strcmp(argv[1], "generate") == 0)
        return generate(argv[2], argc >= 4 ? std::stoul(argv[3]) : 50);
    if (argc == 4 && std::strcmp(argv[1], "read") == 0) return read(argv[2], argv[3]);
    std::fprintf(
        stderr, "usage: %s generate FILE [MEGABYTES] | read ours|nlohmann|nlohmann_ordered FILE\n", argv[0]);
    return 2;
}
