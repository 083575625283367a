#pragma once

// The operating system's wording of an errno value, in the form the messages embed:
// "No such file or directory (os error 2)".

#include <string>

std::string os_error_text(int error_number);
