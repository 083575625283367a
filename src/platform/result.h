#pragma once

// One error channel for the whole core: a value, or the user-facing sentence that says why not.

#include <expected>
#include <string>
#include <utility>

template <class T = void>
using Result = std::expected<T, std::string>;

inline std::unexpected<std::string> fail(std::string message)
{
    return std::unexpected<std::string>(std::move(message));
}

// Propagates the error of a Result to the caller, or yields its value (nothing for Result<void>).
// A GNU statement expression, which g++ and clang both accept.
#define TRY(expr)                                                                                  \
    __extension__({                                                                                \
        auto try_result_ = (expr);                                                                 \
        if (!try_result_) return std::unexpected<std::string>(std::move(try_result_).error());     \
        std::move(try_result_).value();                                                            \
    })
