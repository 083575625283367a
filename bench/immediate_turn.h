#pragma once

// A model turn for the agent benchmarks that is over at once: the whole reply as one text delta,
// then the outcome with fixed usage. It keeps a reference to the text, which must outlive it.

#include "llm/completion.h"

#include <optional>
#include <string>

namespace bench {

class ImmediateTurn final : public llm::TurnReader {
public:
    explicit ImmediateTurn(const std::string& text)
        : m_text(text)
    {
    }
    Result<std::optional<llm::TurnOutcome>> read(llm::ItemQueue& items) override
    {
        items.push_back(llm::TextDelta {m_text});
        llm::TurnOutcome outcome;
        outcome.parts.emplace_back(llm::Text {m_text});
        outcome.usage = {1200, 300, 1500};
        return std::optional<llm::TurnOutcome>(std::move(outcome));
    }

private:
    const std::string& m_text;
};

} // namespace bench
