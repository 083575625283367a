#include "ai/runs/writer_agent.h"

namespace ai {

const std::string_view WRITER_AGENT_PREAMBLE = "";

} // namespace ai
