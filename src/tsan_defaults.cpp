// Linked into every executable of the thread sanitizer build.

// The suppressions and options the tests need (KESTROVAN_TSAN_OPTIONS in CMakeLists.txt), also in
// the processes that tests start with an empty environment; TSAN_OPTIONS adds to them and
// overrides them.
extern "C" const char* __tsan_default_options()
{
    return KESTROVAN_TSAN_OPTIONS;
}
