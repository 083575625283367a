#pragma once

// The operating system's wording of an errno value, in the form the messages embed:
// "No such file or directory (os error 2)".

#include <string>
#include <system_error>

std::string os_error_text(int error_number);

// The same for a std::error_code from the standard library (its own message when it is not an
// operating-system error).
std::string os_error_text(const std::error_code& error);
