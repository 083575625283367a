// The plain-run scan must end where a byte-by-byte reading ends, whatever the length of the text
// and wherever its first special byte stands: within the wide steps, in the last few bytes that
// are read again in one step, or nowhere.

#include "platform/json/plain_run.h"

#include <gtest/gtest.h>
#include <string>

namespace {

size_t plain_run_byte_by_byte(const std::string& text)
{
    size_t at = 0;
    while (at < text.size() && json::detail::is_plain(text[at]))
        ++at;
    return at;
}

TEST(PlainRun, EndsAtTheFirstSpecialByteForEveryLengthAndPlace)
{
    for (const char special : {'"', '\\', '\n', '\x1f', '\x80', '\xff'}) {
        for (size_t size = 0; size <= 70; ++size) {
            for (size_t place = 0; place <= size; ++place) {
                std::string text(size, 'a');
                if (place < size) text[place] = special;
                // A second special byte after the first must not move the end.
                if (place + 3 < size) text[place + 3] = '"';
                const size_t run = json::detail::plain_run(text.data(), text.data() + text.size());
                EXPECT_EQ(run, plain_run_byte_by_byte(text))
                    << "size " << size << ", special " << static_cast<int>(special) << " at " << place;
            }
        }
    }
}

TEST(PlainRun, ReadsNothingBeyondTheEndItIsGiven)
{
    // The text continues with a quotation mark right after the end it is given: the run must
    // stop at that end, not at the mark, for every length.
    for (size_t size = 0; size <= 40; ++size) {
        const std::string text = std::string(size, 'b') + '"' + std::string(16, 'c');
        EXPECT_EQ(json::detail::plain_run(text.data(), text.data() + size), size) << "size " << size;
        // And a run given the whole text stops at the mark.
        EXPECT_EQ(json::detail::plain_run(text.data(), text.data() + text.size()), size) << "size " << size;
    }
}

} // namespace
