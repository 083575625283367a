#pragma once

// What the fuzz targets share: an invariant that does not hold aborts with its name, so libFuzzer
// keeps the input, and a record reader's round trip through the bytes its file would hold.

#include "platform/json/value.h"
#include "platform/json/writer.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace fuzz {

[[noreturn]] inline void violated(const char* what, std::string_view detail = {})
{
    std::fprintf(
        stderr, "invariant violated: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
    std::abort();
}

inline void check(bool condition, const char* what, std::string_view detail = {})
{
    if (!condition) violated(what, detail);
}

// The bytes the project store writes for a record's JSON.
inline std::string file_text(const json::Value& document)
{
    return json::to_pretty(document) + "\n";
}

// Errors read from text name where they happened.
inline void check_positioned(std::string_view message)
{
    const size_t at = message.rfind(" at line ");
    check(at != std::string_view::npos && message.find(" column ", at) != std::string_view::npos,
        "a text error has no position", message);
}

// A record read from text writes bytes that read back to the same record, and writing that record
// again gives the same bytes.
template<class Record, class ReadText>
void check_round_trip(const Record& record, ReadText&& read_text)
{
    const std::string written = file_text(record.to_json());
    const auto again = read_text(std::string_view(written));
    if (!again) violated("the written record does not read back", again.error());
    check(*again == record, "the record read back differs", written);
    check(file_text(again->to_json()) == written, "writing the record again changes its bytes", written);
}

} // namespace fuzz
