/*
 * Keeps a process-wide registry of the live secrets and masks them in outgoing text. A
 * SecretString that is long enough enlists its buffer when built and withdraws it in `clear`
 * before the wipe. `scrub`, `scrubbed` and StreamScrubber ask the registry for a search, which is
 * built on first need, shared between threads and forgotten when the set of texts changes. They
 * then rewrite the spans it finds. `url_secrets` feeds the same registry by turning the sensitive
 * parts of a URL into SecretStrings.
 */
#include "platform/secret_string.h"

#include "platform/secret_runs.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <openssl/crypto.h>
#include <ostream>
#include <shared_mutex>
#include <utility>

namespace crypto {

// The secrets alive in the process. An entry views its secret's own buffer, which stays where it
// is until the secret is cleared: a move hands the buffer over, so the entry is withdrawn only by
// `clear`, before the wipe. The search over them is built again only when the set of their texts
// changes (a secret held twice, as a configuration and the request made with it, changes nothing).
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
        // The bytes must already be in the buffer, since they are compared here. The check comes
        // before the new entry is added, or the entry would match itself and the old search would
        // stay.
        std::unique_lock lock(m_mutex);
        if (!held(std::string_view(data, size))) forget_search();
        m_entries.push_back(Entry {data, size});
    }

    void withdraw(const char* data)
    {
        // Let go after the lock: its copies are wiped as it goes.
        std::shared_ptr<const SecretRuns> search;
        std::unique_lock lock(m_mutex);
        // Matched by address, not by text: two secrets may hold equal bytes, and only the one
        // being cleared may go.
        const auto found = std::find_if(
            m_entries.begin(), m_entries.end(), [&](const Entry& entry) { return entry.data == data; });
        if (found == m_entries.end()) return;
        // Views the secret's own buffer rather than the entry, so it stays valid when the entry is
        // overwritten or popped below.
        const std::string_view text(found->data, found->size);
        if (found != std::prev(m_entries.end())) *found = m_entries.back();
        m_entries.pop_back();
        if (!held(text)) search = forget_search();
        lock.unlock();
    }

    // The search over the secrets alive now; null when there are none.
    std::shared_ptr<const SecretRuns> search() const
    {
        // Held shared through the whole build: `withdraw` needs it exclusively, so no secret can
        // be wiped while its bytes are being read here.
        std::shared_lock lock(m_mutex);
        if (m_entries.empty()) return nullptr;
        {
            std::lock_guard cached(m_search_mutex);
            if (m_search) return m_search;
        }
        // One thread builds while the others wait for it; the entries cannot change meanwhile.
        std::lock_guard building(m_build_mutex);
        {
            // A second look, since another thread may have finished the build while this one
            // waited for its turn.
            std::lock_guard cached(m_search_mutex);
            if (m_search) return m_search;
        }
        std::vector<std::string_view> texts;
        texts.reserve(m_entries.size());
        for (const Entry& entry : m_entries)
            texts.emplace_back(entry.data, entry.size);
        // Sorting brings equal texts together, so that `unique` leaves one of each.
        std::sort(texts.begin(), texts.end());
        texts.erase(std::unique(texts.begin(), texts.end()), texts.end());
        auto built = std::make_shared<const SecretRuns>(texts);
        std::lock_guard cached(m_search_mutex);
        m_search = built;
        return built;
    }

private:
    struct Entry {
        const char* data;
        size_t size;
    };

    // Under the lock: whether an entry holds `text`.
    bool held(std::string_view text) const
    {
        return std::any_of(m_entries.begin(), m_entries.end(), [&](const Entry& entry) {
            return entry.size == text.size() && std::memcmp(entry.data, text.data(), text.size()) == 0;
        });
    }

    // Under the lock: the set changed, so the next scrub builds the search again.
    std::shared_ptr<const SecretRuns> forget_search()
    {
        std::lock_guard cached(m_search_mutex);
        return std::exchange(m_search, nullptr);
    }

    // Guards the entries. Locks are taken in the order of these three members, and a new path must
    // keep to it to avoid a deadlock.
    mutable std::shared_mutex m_mutex;
    mutable std::mutex m_build_mutex;
    // Guards only the cached pointer, which threads holding the first mutex merely shared may read
    // and replace.
    mutable std::mutex m_search_mutex;
    // Null until a search is built for the present set of texts.
    mutable std::shared_ptr<const SecretRuns> m_search;
    std::vector<Entry> m_entries;
};

namespace {

// `text` with each of `spans` (sorted, apart) replaced by the mask.
std::string masked(std::string_view text, const std::vector<SecretRuns::Span>& spans)
{
    // For example, "key=abcdefgh!" with the span [4, 12) gives "key=" before the mask and "!"
    // after it.
    std::string out;
    out.reserve(text.size());
    size_t from = 0;
    for (const SecretRuns::Span& span : spans) {
        out.append(text, from, span.start - from);
        out += redaction_mask;
        from = span.end;
    }
    out.append(text, from);
    return out;
}

std::optional<std::string> scrub_whole(std::string_view text)
{
    if (text.size() < min_secret_tail_bytes) return std::nullopt;
    // The shared pointer keeps this search alive even if a secret is withdrawn while the text is
    // being read.
    const auto search = LiveSecrets::instance().search();
    if (!search) return std::nullopt;
    const auto found = search->find(text, SecretRuns::Ending::Whole);
    if (found.spans.empty()) return std::nullopt;
    return masked(text, found.spans);
}

} // namespace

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

SecretString::~SecretString()
{
    clear();
}

// The buffer keeps its address, so the registry entry stays right. The listed flag moves with it,
// leaving one object to withdraw the entry.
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
    // Withdrawn first, because the registry still compares these bytes and finds the entry by this
    // address.
    if (m_listed) LiveSecrets::instance().withdraw(m_data.get());
    m_listed = false;
    if (m_data) OPENSSL_cleanse(m_data.get(), m_size);
    m_data.reset();
    m_size = 0;
}

bool SecretString::equals(std::string_view text) const
{
    if (text.size() != m_size) return false;
    // An empty secret has no buffer, so the size is tested before the pointer is used.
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
    auto out = scrub_whole(text);
    if (!out) return text;
    wipe(text);
    return std::move(*out);
}

std::optional<std::string> scrubbed(std::string_view text)
{
    return scrub_whole(text);
}

StreamScrubber::~StreamScrubber()
{
    wipe(m_held);
}

StreamScrubber& StreamScrubber::operator=(StreamScrubber&& other) noexcept
{
    if (this != &other) {
        wipe(m_held);
        m_held = std::exchange(other.m_held, std::string());
    }
    return *this;
}

std::string StreamScrubber::push(std::string_view piece)
{
    std::string text = std::exchange(m_held, std::string());
    text.append(piece);
    const auto search = LiveSecrets::instance().search();
    if (!search) return text;
    const auto found = search->find(text, SecretRuns::Ending::Open);
    // The tail is copied out before the joined text is wiped. The spans end at or before the cut,
    // so they fit the shortened view.
    m_held.assign(text, found.held_from);
    std::string out = masked(std::string_view(text).substr(0, found.held_from), found.spans);
    wipe(text);
    return out;
}

std::string StreamScrubber::finish()
{
    // With no more to come, a held tail that begins a secret is masked instead of kept waiting.
    return scrub(std::exchange(m_held, std::string()));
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
        // Both digits must be present and valid, otherwise the percent sign is copied as it
        // stands. "%2F" gives 2 * 16 + 15 = 47, a slash.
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
        // A peer may quote the value decoded, so that spelling is kept as a secret too when it
        // differs.
        if (decoded != part) out.emplace_back(std::move(decoded));
    };
    url = url.substr(0, url.find('#'));
    if (const size_t question = url.find('?'); question != std::string_view::npos) {
        const std::string_view query = url.substr(question + 1);
        keep(query);
        // For "id=7&sig=abcdef" (15 bytes) the first value is dropped as too short and "abcdef" is
        // kept; the start then becomes 16 and the loop ends.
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
        // The last at sign ends the user part, so a password may contain one: "user:pa@word@host"
        // yields "pa@word".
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
