#include "platform/secret_string.h"

#include <cstring>
#include <openssl/crypto.h>
#include <ostream>
#include <utility>

namespace crypto {

SecretString::SecretString(std::string_view text)
    : m_data(text.empty() ? nullptr : std::make_unique_for_overwrite<char[]>(text.size()))
    , m_size(text.size())
{
    if (m_size > 0) std::memcpy(m_data.get(), text.data(), m_size);
}

SecretString::SecretString(std::string&& text)
    : SecretString(std::string_view(text))
{
    wipe(text);
}

SecretString::~SecretString()
{
    clear();
}

SecretString::SecretString(SecretString&& other) noexcept
    : m_data(std::move(other.m_data))
    , m_size(std::exchange(other.m_size, 0))
{
}

SecretString& SecretString::operator=(SecretString&& other) noexcept
{
    if (this != &other) {
        clear();
        m_data = std::move(other.m_data);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

SecretString SecretString::duplicate() const
{
    return SecretString(view());
}

void SecretString::clear()
{
    if (m_data) OPENSSL_cleanse(m_data.get(), m_size);
    m_data.reset();
    m_size = 0;
}

bool SecretString::equals(std::string_view text) const
{
    if (text.size() != m_size) return false;
    return m_size == 0 || CRYPTO_memcmp(m_data.get(), text.data(), m_size) == 0;
}

void PrintTo(const SecretString& secret, std::ostream* out)
{
    *out << "SecretString(" << secret.size() << " bytes, redacted)";
}

void wipe(std::string& text)
{
    // Growing to the capacity never reallocates, and makes the spare bytes ours to overwrite.
    text.resize(text.capacity());
    OPENSSL_cleanse(text.data(), text.size());
    text.clear();
}

std::string redact(std::string text, std::string_view secret)
{
    constexpr std::string_view mask = "[redacted]";
    if (secret.empty()) return text;
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + mask.size()))
        text.replace(at, secret.size(), mask);
    return text;
}

} // namespace crypto
