#include "platform/secret_string.h"

#include "platform/json/writer.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>
#include <ostream>
#include <shared_mutex>
#include <utility>

namespace crypto {

// The secrets alive in the process, each with the other spellings a peer may quote it in. An
// entry views its secret's own buffer, which stays where it is until the secret is cleared: a
// move hands the buffer over, so the entry is withdrawn only by `clear`, before the wipe.
class LiveSecrets {
public:
    static LiveSecrets& instance()
    {
        // Never destroyed: secrets held by other objects of static duration end after it would.
        alignas(LiveSecrets) static unsigned char storage[sizeof(LiveSecrets)];
        static LiveSecrets& live = *std::construct_at(reinterpret_cast<LiveSecrets*>(storage));
        return live;
    }

    void enlist(const char* data, size_t size)
    {
        Entry entry {data, size, spellings(std::string_view(data, size))};
        std::unique_lock lock(m_mutex);
        m_entries.push_back(std::move(entry));
    }

    void withdraw(const char* data)
    {
        // Moved out under the lock, wiped after it.
        std::vector<SecretString> spellings;
        std::unique_lock lock(m_mutex);
        const auto found = std::find_if(
            m_entries.begin(), m_entries.end(), [&](const Entry& entry) { return entry.data == data; });
        if (found == m_entries.end()) return;
        spellings = std::move(found->spellings);
        if (found != std::prev(m_entries.end())) *found = std::move(m_entries.back());
        m_entries.pop_back();
        lock.unlock();
    }

    std::optional<std::string> scrub(std::string_view text) const;

private:
    struct Entry {
        const char* data;
        size_t size;
        std::vector<SecretString> spellings; // other than the text itself
    };

    // The text as JSON writes it inside a string (also with "\/" for "/", as some servers write
    // it) and percent-encoded as a URL carries it, where those differ from the text.
    static std::vector<SecretString> spellings(std::string_view secret)
    {
        std::vector<std::string> forms;
        std::string quoted;
        json::write_string(secret, quoted);
        forms.push_back(quoted.substr(1, quoted.size() - 2));
        wipe(quoted);
        std::string slashed;
        for (char c : forms.back()) {
            if (c == '/') slashed += '\\';
            slashed += c;
        }
        forms.push_back(std::move(slashed));
        std::string encoded;
        constexpr std::string_view hex = "0123456789ABCDEF";
        for (char c : secret) {
            const auto byte = static_cast<unsigned char>(c);
            const bool unreserved = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                || c == '-' || c == '.' || c == '_' || c == '~';
            if (unreserved) {
                encoded += c;
            } else {
                encoded += '%';
                encoded += hex[byte >> 4];
                encoded += hex[byte & 15];
            }
        }
        forms.push_back(std::move(encoded));
        std::vector<SecretString> out;
        for (auto& form : forms) {
            const bool seen = form == secret
                || std::any_of(
                    out.begin(), out.end(), [&](const SecretString& kept) { return kept.equals(form); });
            if (seen)
                wipe(form);
            else
                out.push_back(SecretString(std::move(form), SecretString::Unlisted {}));
        }
        return out;
    }

    mutable std::shared_mutex m_mutex;
    std::vector<Entry> m_entries;
};

namespace {

struct Escape {
    size_t start;
    size_t end;
};

// The JSON escape ("\n", "\u00e9") that the boundary before `at` falls inside of, if it does: a
// replacement that began or ended there would leave half an escape, which no reader takes.
std::optional<Escape> escape_around(std::string_view text, size_t at)
{
    const size_t lowest = at > 5 ? at - 5 : 0;
    for (size_t p = at; p-- > lowest;) {
        if (text[p] != '\\') continue;
        size_t run = 1;
        while (p >= run && text[p - run] == '\\')
            ++run;
        // An even run ends with the second half of an escaped backslash.
        const size_t start = run % 2 == 1 ? p : p - 1;
        const size_t length = start + 1 < text.size() && text[start + 1] == 'u' ? 6 : 2;
        const size_t end = std::min(text.size(), start + length);
        if (start < at && at < end) return Escape {start, end};
        return std::nullopt;
    }
    return std::nullopt;
}

size_t escape_start(std::string_view text, size_t at)
{
    const auto escape = escape_around(text, at);
    return escape ? escape->start : at;
}

size_t escape_end(std::string_view text, size_t at)
{
    const auto escape = escape_around(text, at);
    return escape ? escape->end : at;
}

// Replaces every occurrence of `secret` in `text`; false when there was none.
bool mask_all(std::string& text, std::string_view secret)
{
    const void* found = memmem(text.data(), text.size(), secret.data(), secret.size());
    if (!found) return false;
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    while (found) {
        const size_t at = static_cast<size_t>(static_cast<const char*>(found) - text.data());
        const size_t start = std::max(from, escape_start(text, at));
        const size_t end = escape_end(text, at + secret.size());
        out.append(text, from, start - from);
        out += redaction_mask;
        from = end;
        found = from < text.size()
            ? memmem(text.data() + from, text.size() - from, secret.data(), secret.size())
            : nullptr;
    }
    out.append(text, from);
    wipe(text);
    text = std::move(out);
    return true;
}

// Where the longest tail of `text` that begins `secret` (without being all of it) starts.
std::optional<size_t> tail_of(std::string_view text, std::string_view secret)
{
    if (secret.size() <= min_secret_tail_bytes) return std::nullopt;
    const size_t longest = std::min(text.size(), secret.size() - 1);
    for (size_t length = longest; length >= min_secret_tail_bytes; --length) {
        const size_t at = text.size() - length;
        if (text[at] == secret[0] && std::memcmp(text.data() + at, secret.data(), length) == 0) return at;
    }
    return std::nullopt;
}

} // namespace

std::optional<std::string> LiveSecrets::scrub(std::string_view text) const
{
    std::shared_lock lock(m_mutex);
    if (m_entries.empty() || text.size() < min_secret_tail_bytes) return std::nullopt;
    std::vector<std::string_view> forms;
    forms.reserve(4 * m_entries.size());
    for (const Entry& entry : m_entries) {
        forms.emplace_back(entry.data, entry.size);
        for (const SecretString& spelling : entry.spellings)
            forms.push_back(spelling.view());
    }
    // A secret is often held more than once (a configuration and the requests made with it): in a
    // long text each is looked for once.
    if (text.size() > 64 * 1024) {
        std::sort(forms.begin(), forms.end());
        forms.erase(std::unique(forms.begin(), forms.end()), forms.end());
    }

    std::optional<std::string> out;
    for (const std::string_view form : forms) {
        if (!out) {
            if (!memmem(text.data(), text.size(), form.data(), form.size())) continue;
            out.emplace(text);
        }
        mask_all(*out, form);
    }
    for (const std::string_view form : forms) {
        const std::string_view now = out ? std::string_view(*out) : text;
        const auto at = tail_of(now, form);
        if (!at) continue;
        if (!out) out.emplace(text);
        const size_t start = escape_start(*out, *at);
        out->replace(start, out->size() - start, redaction_mask);
    }
    return out;
}

SecretString::SecretString(std::string_view text)
    : m_data(text.empty() ? nullptr : std::make_unique_for_overwrite<char[]>(text.size()))
    , m_size(text.size())
{
    if (m_size > 0) std::memcpy(m_data.get(), text.data(), m_size);
    if (m_size >= min_live_secret_bytes) {
        LiveSecrets::instance().enlist(m_data.get(), m_size);
        m_listed = true;
    }
}

SecretString::SecretString(std::string&& text)
    : SecretString(std::string_view(text))
{
    wipe(text);
}

SecretString::SecretString(std::string&& text, Unlisted)
    : m_data(text.empty() ? nullptr : std::make_unique_for_overwrite<char[]>(text.size()))
    , m_size(text.size())
{
    if (m_size > 0) std::memcpy(m_data.get(), text.data(), m_size);
    wipe(text);
}

SecretString::~SecretString()
{
    clear();
}

SecretString::SecretString(SecretString&& other) noexcept
    : m_data(std::move(other.m_data))
    , m_size(std::exchange(other.m_size, 0))
    , m_listed(std::exchange(other.m_listed, false))
{
}

SecretString& SecretString::operator=(SecretString&& other) noexcept
{
    if (this != &other) {
        clear();
        m_data = std::move(other.m_data);
        m_size = std::exchange(other.m_size, 0);
        m_listed = std::exchange(other.m_listed, false);
    }
    return *this;
}

SecretString SecretString::duplicate() const
{
    return SecretString(view());
}

void SecretString::clear()
{
    if (m_listed) LiveSecrets::instance().withdraw(m_data.get());
    m_listed = false;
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

std::string scrub(std::string text)
{
    auto out = LiveSecrets::instance().scrub(text);
    if (!out) return text;
    wipe(text);
    return std::move(*out);
}

std::optional<std::string> scrubbed(std::string_view text)
{
    return LiveSecrets::instance().scrub(text);
}

namespace {

std::string percent_decoded(std::string_view text)
{
    const auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && digit(text[i + 1]) >= 0 && digit(text[i + 2]) >= 0) {
            out += static_cast<char>(digit(text[i + 1]) * 16 + digit(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace

std::vector<SecretString> url_secrets(std::string_view url)
{
    std::vector<SecretString> out;
    const auto keep = [&](std::string_view part) {
        if (part.size() < min_live_secret_bytes) return;
        out.emplace_back(part);
        std::string decoded = percent_decoded(part);
        if (decoded != part) out.emplace_back(std::move(decoded));
    };
    url = url.substr(0, url.find('#'));
    if (const size_t question = url.find('?'); question != std::string_view::npos) {
        const std::string_view query = url.substr(question + 1);
        keep(query);
        for (size_t from = 0; from <= query.size();) {
            const size_t end = std::min(query.find('&', from), query.size());
            const std::string_view pair = query.substr(from, end - from);
            if (const size_t equals = pair.find('='); equals != std::string_view::npos)
                keep(pair.substr(equals + 1));
            from = end + 1;
        }
        url = url.substr(0, question);
    }
    if (const size_t scheme = url.find("://"); scheme != std::string_view::npos) {
        std::string_view authority = url.substr(scheme + 3);
        authority = authority.substr(0, authority.find('/'));
        if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
            const std::string_view userinfo = authority.substr(0, at);
            keep(userinfo);
            if (const size_t colon = userinfo.find(':'); colon != std::string_view::npos)
                keep(userinfo.substr(colon + 1));
        }
    }
    return out;
}

} // namespace crypto
