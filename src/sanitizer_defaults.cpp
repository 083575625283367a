// Linked into every executable of the sanitized build.

// Undefined behaviour stops at a trap instruction (the build's -fsanitize-undefined-trap-on-error);
// the address sanitizer's handler for the signal it raises prints the stack with files and lines,
// where the process would otherwise die with no more than "Illegal instruction".
extern "C" const char* __asan_default_options()
{
    return "handle_sigill=1";
}
