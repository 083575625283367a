/*
 * Opens a report file and loads an optional script, both named by environment variables, then
 * writes each event as one JSON line.
 */
#include "shell/window/test_report.h"

#include "platform/json/writer.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace shell {

std::unique_ptr<TestReport> TestReport::from_environment()
{
#if defined(KESTROVAN_TEST_HOOKS)
    const char* path = std::getenv("KESTROVAN_TEST_REPORT");
    if (!path || !*path) return nullptr;
    auto report = std::make_unique<TestReport>();
    // Append mode keeps lines already in the file; "e" closes the descriptor on exec, so child
    // programs do not inherit it.
    report->m_file.reset(std::fopen(path, "ae"));
    if (!report->m_file) return nullptr;
    if (const char* script = std::getenv("KESTROVAN_TEST_SCRIPT"); script && *script) {
        std::ifstream in(script, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        report->m_script = text.str();
    }
    return report;
#else
    return nullptr;
#endif
}

void TestReport::write(json::Object event)
{
    auto now = std::chrono::steady_clock::now().time_since_epoch();
    event.set("atNs", json::Value(static_cast<long long>(std::chrono::nanoseconds(now).count())));
    std::string line = json::to_compact(json::Value(std::move(event)));
    line.push_back('\n');
    std::fwrite(line.data(), 1, line.size(), m_file.get());
    // Flushed per event, so a reader sees the line at once and an abrupt exit loses none already
    // written.
    std::fflush(m_file.get());
}

} // namespace shell
