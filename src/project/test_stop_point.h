#pragma once

namespace project {

// Test builds can freeze the process just before its Nth change of a project's files or folders
// (counted from the start of the process, over every place that calls this), so that crash tests
// kill it between two writes rather than at a guess. Elsewhere it does nothing.
void test_stop_point();

} // namespace project
