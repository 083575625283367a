#pragma once

// Text that must not outlive its use or leak into a message: API keys, tokens, passwords. The bytes
// live in one buffer of our own that is wiped when it is replaced, cleared or destroyed. There is no
// implicit conversion to std::string and no stream or fmt output; read it through view() at the one
// place that needs the plain text (a request header, the credential store).
//
// Every secret of at least `min_live_secret_bytes` is known to `scrub` while it lives, so a text
// that a peer built from what it was sent (a proxy quoting the request it refused) loses it on its
// way out of the core, wherever the secret is held.

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
    bool m_listed = false;
};

// Printing a secret is a compile error; test frameworks that print values get a redacted form.
std::ostream& operator<<(std::ostream&, const SecretString&) = delete;
// GoogleTest calls it by name for failure messages about values that hold a secret.
void PrintTo(const SecretString& secret, std::ostream* out);

// Wipes the whole buffer of a string that held a secret, then empties it.
void wipe(std::string& text);

// What stands for a secret in a scrubbed text.
inline constexpr std::string_view redaction_mask = "[redacted]";
// Shorter texts are not secrets worth a search: they would mask ordinary words.
inline constexpr std::size_t min_live_secret_bytes = 6;
// Any run of this many bytes of a live secret is masked wherever it stands: a peer may quote a key
// cut short, without its first bytes, or inside more text. A secret shorter than this, or a text
// that is a document rather than a token (white space, braces or quotes in it: a stored session, a
// reply kept for its tokens, whose runs are words other texts share), is masked only where it
// stands whole.
inline constexpr std::size_t min_secret_run_bytes = 8;
// A text that ends in the first bytes of a secret (cut by a peer, or by a limit on what was read
// of it) ends in the secret, from this many bytes on; fewer tell nothing of it.
inline constexpr std::size_t min_secret_tail_bytes = 4;

// The one redaction of the process, for every text that leaves the core (replies, channel
// messages, journals) and every text before it is cut: each run of `min_secret_run_bytes` or more
// of a live secret becomes `redaction_mask`, whatever the case of its letters, in the secret's
// spellings as text (as it is, inside a JSON string, percent-encoded) and in base64 (standard and
// URL-safe, whatever comes before it: a "user:key" pair too); so does a tail that begins a secret.
// A replacement never splits a JSON escape, so a JSON text stays JSON. Linear in the text whatever
// the number of live secrets; thread-safe.
std::string scrub(std::string text);
// The same without a copy when there is nothing to hide: nothing when `text` holds no live secret.
std::optional<std::string> scrubbed(std::string_view text);

// Scrubs a text that leaves the core in pieces (a model's text deltas, each its own message) as the
// one text they make: a secret cut across pieces is masked as it would be in the whole. The end of
// a piece that could still grow into a run of a secret waits for the next piece, or for `finish`.
// Scrub the pieces before they are written into JSON. One owner; not thread-safe.
class StreamScrubber {
public:
    StreamScrubber() = default;
    ~StreamScrubber();
    StreamScrubber(const StreamScrubber&) = delete;
    StreamScrubber& operator=(const StreamScrubber&) = delete;
    // Moving hands the held tail over and leaves the source empty.
    StreamScrubber(StreamScrubber&& other) noexcept
        : m_held(std::exchange(other.m_held, std::string()))
    {
    }
    StreamScrubber& operator=(StreamScrubber&& other) noexcept;

    // What of the stream so far may go, scrubbed; may be empty.
    std::string push(std::string_view piece);
    // The rest at the stream's end, scrubbed as the end of a text; the scrubber is then empty.
    std::string finish();
    bool holding() const { return !m_held.empty(); }

private:
    std::string m_held;
};

// The parts of a URL that grant access by themselves (its query and each of its values, its user
// name and password), held as live secrets for as long as the URL is in use: a signed storage URL
// is a credential.
std::vector<SecretString> url_secrets(std::string_view url);

} // namespace crypto
