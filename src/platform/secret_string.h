#pragma once

// Text that must not outlive its use or leak into a message: API keys, tokens, passwords. The bytes
// live in one buffer of our own that is wiped when it is replaced, cleared or destroyed. There is no
// implicit conversion to std::string and no stream or fmt output; read it through view() at the one
// place that needs the plain text (a request header, the credential store).

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

namespace crypto {

class SecretString {
public:
    SecretString() = default;
    explicit SecretString(std::string_view text);
    explicit SecretString(const char* text)
        : SecretString(std::string_view(text))
    {
    }
    // Takes the text and wipes the string it came from, spare capacity included.
    explicit SecretString(std::string&& text);
    ~SecretString();

    // Moving leaves the source empty.
    SecretString(SecretString&& other) noexcept;
    SecretString& operator=(SecretString&& other) noexcept;
    SecretString(const SecretString&) = delete;
    SecretString& operator=(const SecretString&) = delete;

    // A second owner of the same text, for the rare place that must keep one.
    SecretString duplicate() const;

    std::string_view view() const { return {m_data.get(), m_size}; }
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    void clear();

    // Compares in time that depends on the lengths only, not on where the texts differ.
    bool equals(std::string_view text) const;
    friend bool operator==(const SecretString& a, const SecretString& b) { return a.equals(b.view()); }

private:
    std::unique_ptr<char[]> m_data;
    std::size_t m_size = 0;
};

// Printing a secret is a compile error; test frameworks that print values get a redacted form.
std::ostream& operator<<(std::ostream&, const SecretString&) = delete;
// GoogleTest calls it by name for failure messages about values that hold a secret.
void PrintTo(const SecretString& secret, std::ostream* out);

// Wipes the whole buffer of a string that held a secret, then empties it.
void wipe(std::string& text);

// `text` with every occurrence of `secret` replaced by "[redacted]": for error texts built from a
// peer's reply, which may quote the credential it received.
std::string redact(std::string text, std::string_view secret);

} // namespace crypto
