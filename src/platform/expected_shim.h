#pragma once

// A minimal stand-in for std::expected, used only by the fuzz builds: clang 14 cannot compile
// libstdc++ 12's <expected> (it lacks the C++20 concepts features the header asks for). It covers
// what Result, fail and TRY need. It can go when Debian's clang is 16 or newer.

#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace expected_shim {

template<class E>
class unexpected {
public:
    explicit unexpected(E error)
        : m_error(std::move(error))
    {
    }

    E& error() & { return m_error; }
    const E& error() const& { return m_error; }
    E&& error() && { return std::move(m_error); }

private:
    E m_error;
};

template<class E>
unexpected(E) -> unexpected<E>;

template<class T>
struct is_unexpected : std::false_type {
};
template<class E>
struct is_unexpected<unexpected<E>> : std::true_type {
};

// Where std::expected would throw bad_expected_access, the fuzzer should see a crash.
[[noreturn]] inline void bad_access()
{
    std::abort();
}

template<class T, class E>
class expected {
public:
    using value_type = T;
    using error_type = E;

    expected()
        : m_data(std::in_place_index<0>)
    {
    }
    template<class U = T>
    requires(
        std::is_constructible_v<T,
            U> && !std::is_same_v<std::remove_cvref_t<U>, expected> && !is_unexpected<std::remove_cvref_t<U>>::value)
        expected(U&& value)
        : m_data(std::in_place_index<0>, std::forward<U>(value))
    {
    }
    template<class G>
    expected(const unexpected<G>& error)
        : m_data(std::in_place_index<1>, error.error())
    {
    }
    template<class G>
    expected(unexpected<G>&& error)
        : m_data(std::in_place_index<1>, std::move(error).error())
    {
    }

    bool has_value() const { return m_data.index() == 0; }
    explicit operator bool() const { return has_value(); }

    T& value() &
    {
        if (!has_value()) bad_access();
        return std::get<0>(m_data);
    }
    const T& value() const&
    {
        if (!has_value()) bad_access();
        return std::get<0>(m_data);
    }
    T&& value() &&
    {
        if (!has_value()) bad_access();
        return std::move(std::get<0>(m_data));
    }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    template<class U>
    T value_or(U&& fallback) const&
    {
        return has_value() ? std::get<0>(m_data) : static_cast<T>(std::forward<U>(fallback));
    }

    E& error() & { return std::get<1>(m_data); }
    const E& error() const& { return std::get<1>(m_data); }
    E&& error() && { return std::move(std::get<1>(m_data)); }

private:
    std::variant<T, E> m_data; // by index, so T and E may be the same type
};

template<class E>
class expected<void, E> {
public:
    using value_type = void;
    using error_type = E;

    expected() = default;
    template<class G>
    expected(const unexpected<G>& error)
        : m_error(error.error())
    {
    }
    template<class G>
    expected(unexpected<G>&& error)
        : m_error(std::move(error).error())
    {
    }

    bool has_value() const { return !m_error.has_value(); }
    explicit operator bool() const { return has_value(); }
    void value() const
    {
        if (!has_value()) bad_access();
    }
    void operator*() const { }

    E& error() & { return *m_error; }
    const E& error() const& { return *m_error; }
    E&& error() && { return std::move(*m_error); }

private:
    std::optional<E> m_error;
};

} // namespace expected_shim
