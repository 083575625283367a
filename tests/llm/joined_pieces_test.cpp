// What one read of a reply's body brought reaches the reader as one piece of each kind, on every
// back end and in both readings of its events; pieces of reads the reader took apart stay apart.

#include "item_text.h"
#include "llm/http_model.h"
#include "wire_scripts.h"

#include <algorithm>
#include <gtest/gtest.h>

namespace {

// The items a parser hands out when fed `body` in reads of `step` bytes, each read's items taken
// before the next read, as the reader takes them.
std::vector<std::string> items_read(
    llm::Provider provider, llm::EventReading reading, std::string_view body, size_t step)
{
    auto parser = llm::make_wire_parser(provider, reading);
    llm::ItemQueue items;
    std::vector<std::string> taken;
    const auto take = [&] {
        while (!items.empty()) {
            taken.push_back(item_text(items.front()));
            items.pop_front();
        }
    };
    for (size_t at = 0; at < body.size(); at += step) {
        EXPECT_TRUE(parser->feed(body.substr(at, step), items));
        take();
    }
    EXPECT_TRUE(parser->finish(items));
    take();
    return taken;
}

bool has_run(const std::vector<std::string>& items, const std::vector<std::string>& run)
{
    return std::search(items.begin(), items.end(), run.begin(), run.end()) != items.end();
}

TEST(JoinedPieces, OneReadsPiecesOfAKindComeAsOnePieceAndSeparateReadsStayApart)
{
    const FakeTurn turn {.reasoning = {"th", "ink"},
        .text = {"Do", "ne"},
        .calls = {FakeCall {"call_1", "echo", {R"({"q":)", R"("hi"})"}}},
        .usage = {3, 4, 7}};
    for (const auto& backend : all_backends()) {
        const std::string body = backend.stream(turn);
        for (const auto reading : {llm::EventReading::Quick, llm::EventReading::Document}) {
            SCOPED_TRACE(testing::Message()
                << backend.name << (reading == llm::EventReading::Quick ? " quick" : " document"));
            const auto whole = items_read(backend.provider, reading, body, body.size());
            const auto bytes = items_read(backend.provider, reading, body, 1);
            EXPECT_EQ(whole, joined_pieces(bytes));
            EXPECT_TRUE(has_run(whole, {"text:Done"}));
            EXPECT_TRUE(has_run(bytes, {"text:Do", "text:ne"}));
            EXPECT_TRUE(has_run(whole, {"reasoning:think"}));
            EXPECT_TRUE(has_run(bytes, {"reasoning:th", "reasoning:ink"}));
            EXPECT_TRUE(has_run(whole, {R"(call-args:call_1:{"q":"hi"})"}));
        }
    }
}

} // namespace
