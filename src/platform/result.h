#pragma once

// One error channel for the whole core: a value, or the user-facing sentence that says why not.

#include <string>
#include <utility>

#if defined(KESTROVAN_EXPECTED_SHIM)
// Fuzz builds only (clang 14 cannot compile <expected>); the shim can go with clang 16 or newer.
// Code compiled there spells errors through fail() and TRY, not std::unexpected.
#include "platform/expected_shim.h"

template<class T = void>
using Result = expected_shim::expected<T, std::string>;
using ResultError = expected_shim::unexpected<std::string>;
#else
#include <expected>

template<class T = void>
using Result = std::expected<T, std::string>;
using ResultError = std::unexpected<std::string>;
#endif

inline ResultError fail(std::string message)
{
    return ResultError(std::move(message));
}

// Propagates the error of a Result to the caller, or yields its value (nothing for Result<void>).
// A GNU statement expression, which g++ and clang both accept.
#define TRY(expr)                                                                                            \
    __extension__({                                                                                          \
        auto try_result_ = (expr);                                                                           \
        if (!try_result_) return ::ResultError(std::move(try_result_).error());                              \
        std::move(try_result_).value();                                                                      \
    })
