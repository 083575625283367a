// Feeds arbitrary bytes to the NDJSON reader and checks what must hold whatever the input: the
// values, or the error that ends the stream, do not depend on where the chunks of the body were cut
// (whole, cut once at a point the input chooses, one byte at a time); and they are the ones that
// reading each line of the whole body on its own gives.

#include "fuzz_check.h"
#include "platform/http/line_reader.h"
#include "platform/json/reader.h"

#include <cstdint>
#include <fmt/format.h>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The values of a stream, or the error that ended it.
struct Outcome {
    std::vector<json::Value> values;
    std::string error;
};

Outcome feed_in_pieces(std::string_view body, const std::vector<size_t>& cuts)
{
    http::NdjsonReader reader;
    Outcome outcome;
    const auto take = [&](Result<std::vector<json::Value>> values) {
        if (!values) {
            outcome.error = values.error();
            return false;
        }
        for (auto& value : *values)
            outcome.values.push_back(std::move(value));
        return true;
    };
    size_t from = 0;
    for (size_t cut : cuts) {
        // A failed chunk spends the reader; what it held back is not asked for.
        if (!take(reader.feed(body.substr(from, cut - from)))) return outcome;
        from = cut;
    }
    if (take(reader.feed(body.substr(from)))) take(reader.finish());
    return outcome;
}

Outcome read_whole(std::string_view body)
{
    Outcome outcome;
    uint64_t number = 0;
    for (;;) {
        const size_t end = body.find('\n');
        std::string_view line = body.substr(0, end);
        ++number;
        // A CR belongs to the line end only when a line feed follows it.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.find_first_not_of(" \t\r") != std::string_view::npos) {
            auto value = json::parse(line);
            if (!value) {
                outcome.error = fmt::format("invalid JSON on line {}: {}", number, value.error());
                return outcome;
            }
            outcome.values.push_back(std::move(*value));
        }
        if (end == std::string_view::npos) return outcome;
        body.remove_prefix(end + 1);
    }
}

// Values that came before the error may be lost with the chunk that failed; the error may not.
bool same_stream(const Outcome& a, const Outcome& b)
{
    if (a.error != b.error) return false;
    return !a.error.empty() || a.values == b.values;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2) return 0;
    const size_t choice = static_cast<size_t>(data[0]) << 8 | data[1];
    const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);
    const size_t cut = choice % (body.size() + 1);

    const Outcome whole = feed_in_pieces(body, {});
    const Outcome plain = read_whole(body);
    fuzz::check(same_stream(whole, plain), "the reader differs from reading each line on its own",
        whole.error.empty() ? plain.error : whole.error);
    fuzz::check(same_stream(feed_in_pieces(body, {cut}), whole), "cutting the body once changes the stream");
    if (body.size() <= 512) {
        std::vector<size_t> every_byte;
        for (size_t i = 1; i < body.size(); ++i)
            every_byte.push_back(i);
        fuzz::check(
            same_stream(feed_in_pieces(body, every_byte), whole), "one byte at a time changes the stream");
    }
    return 0;
}
