// A storyboard batch and a director reply: a header (the brief count, the frame rate, then per brief
// a flag byte and a 32-bit duration of at least one frame) followed by the reply text. The reply is
// interpreted and the plan chosen with it as first and recovery reply. Invariants: no crash or out-of-bounds
// read; a refusal is one of the six error clauses; an accepted plan has 1 to 8 scenes (as many as the briefs
// when there are any) and passes the contract again unchanged; the plan choice answers a plan or the overflow
// error.

#include "ai/planning/director_composition_contract.h"
#include "ai/planning/director_plan_reply.h"
#include "fuzz_check.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::array<std::string_view, 6> refusal_openings = {
    "response did not contain one complete JSON object",
    "response did not match the director schema: ",
    "director shot durations exceeded the supported frame range",
    "director batch contained ",
    "director batch returned ",
    "director plan violated the timeline composition contract",
};

constexpr std::array<std::string_view, 4> titles
    = {"Editorial Continuity Field", "Harbour Dawn", "", "editorial continuity field 2"};

uint32_t read_u32(std::string_view& input)
{
    uint32_t value = 0;
    const size_t count = std::min(input.size(), sizeof value);
    std::memcpy(&value, input.data(), count);
    input.remove_prefix(count);
    return value;
}

uint8_t read_u8(std::string_view& input)
{
    if (input.empty()) return 0;
    const auto value = static_cast<uint8_t>(input.front());
    input.remove_prefix(1);
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t brief_count = read_u8(input) % 9;
    const uint32_t fps = read_u32(input);
    ai::StructuredSceneRequest batch;
    batch.direction = "direction";
    for (size_t i = 0; i < brief_count; ++i) {
        const uint8_t flags = read_u8(input);
        const uint32_t frames = read_u32(input);
        ai::StructuredSceneBrief brief;
        brief.title = titles[flags % titles.size()];
        brief.explicit_title = (flags & 0x10) != 0;
        brief.brief = "brief";
        // The storyboard reader only gives a heading's duration when its end lies past its start.
        if (flags & 0x20) brief.duration_frames = std::max<uint32_t>(frames, 1);
        batch.briefs.push_back(std::move(brief));
    }
    const std::string_view reply = input;

    const auto plan = ai::director_plan_from_output_result(reply, batch, fps);
    if (!plan) {
        bool known = false;
        for (const std::string_view opening : refusal_openings)
            known = known || plan.error().starts_with(opening);
        fuzz::check(known, "an unknown refusal", plan.error());
    } else {
        const size_t scenes = plan->scenes.size();
        fuzz::check(scenes >= 1 && scenes <= 8, "a plan outside 1 to 8 scenes");
        fuzz::check(
            batch.briefs.empty() || scenes == batch.briefs.size(), "a plan without one scene per brief");
        ai::CreativeDirectorPlan again = *plan;
        fuzz::check(
            ai::normalize_director_composition_contract(again), "an accepted plan breaks the contract");
        fuzz::check(again == *plan, "normalising an accepted plan changes it");
    }

    const auto choice = ai::resolve_director_plan_attempts(reply, reply, batch, fps);
    if (!choice) {
        fuzz::check(choice.error() == ai::authored_durations_overflow_error, "an unexpected choice error",
            choice.error());
    } else {
        fuzz::check(!choice->plan.scenes.empty(), "a chosen plan without scenes");
    }
    return 0;
}
