#include "platform/secret_runs.h"

#include "platform/json/writer.h"
#include "platform/secret_string.h"

#include <algorithm>
#include <cstring>
#include <openssl/crypto.h>
#include <optional>

namespace crypto {

namespace {

unsigned char lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

std::string lowered(std::string_view text)
{
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(lower(static_cast<unsigned char>(c)));
    return out;
}

bool equal_ignoring_case(std::string_view text, std::string_view lower_form)
{
    if (text.size() != lower_form.size()) return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (lower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(lower_form[i]))
            return false;
    return true;
}

// The spellings a peer quotes a secret in as text: as it is, inside a JSON string (also with "\/"
// for "/", as some servers write it), and percent-encoded as a URL carries it. Distinct.
std::vector<std::string> plain_forms(std::string_view secret)
{
    std::vector<std::string> forms;
    forms.emplace_back(secret);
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
    std::vector<std::string> out;
    for (auto& form : forms) {
        if (std::find(out.begin(), out.end(), form) == out.end())
            out.push_back(std::move(form));
        else
            wipe(form);
    }
    return out;
}

// Every byte percent-encoded: what some clients make of a whole header value.
std::string percent_every_byte(std::string_view secret)
{
    constexpr std::string_view hex = "0123456789ABCDEF";
    std::string out;
    out.reserve(3 * secret.size());
    for (char c : secret) {
        const auto byte = static_cast<unsigned char>(c);
        out += '%';
        out += hex[byte >> 4];
        out += hex[byte & 15];
    }
    return out;
}

// The characters of the base64 of a text that holds the secret after `skipped` bytes of anything,
// that the secret's bytes alone decide: the same whatever comes before it (a user name and ":") or
// after it.
std::string base64_run(std::string_view secret, size_t skipped, std::string_view alphabet)
{
    std::string out;
    const size_t first_bit = 8 * skipped;
    const size_t end_bit = first_bit + 8 * secret.size();
    for (size_t bit = 0; bit + 6 <= end_bit; bit += 6) {
        if (bit < first_bit) continue;
        unsigned value = 0;
        for (size_t b = bit; b < bit + 6; ++b) {
            const auto byte = static_cast<unsigned char>(secret[(b - first_bit) / 8]);
            value = (value << 1) | ((byte >> (7 - (b - first_bit) % 8)) & 1u);
        }
        out += alphabet[value];
    }
    return out;
}

constexpr std::string_view base64_alphabet
    = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view base64url_alphabet
    = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The JSON escape ("\n", "\u00e9") that the boundary before `at` falls inside of, if it does: a
// replacement that began or ended there would leave half an escape, which no reader takes.
std::optional<SecretRuns::Span> escape_around(std::string_view text, size_t at)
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
        if (start < at && at < end) return SecretRuns::Span {start, end};
        return std::nullopt;
    }
    return std::nullopt;
}

// Sorted by start, then joined where they meet or overlap.
void join(std::vector<SecretRuns::Span>& spans)
{
    std::sort(spans.begin(), spans.end(),
        [](const SecretRuns::Span& a, const SecretRuns::Span& b) { return a.start < b.start; });
    std::vector<SecretRuns::Span> out;
    for (const SecretRuns::Span& span : spans) {
        if (!out.empty() && span.start <= out.back().end)
            out.back().end = std::max(out.back().end, span.end);
        else
            out.push_back(span);
    }
    spans = std::move(out);
}

// Whether any run of the secret is masked, not only the whole of it. A text with white space, braces
// or quotes is a document rather than a token (a stored session, a reply kept for the tokens in it):
// its runs are JSON's and prose's own words, which other texts share, and the tokens in it are live
// secrets of their own once read. It is masked where it stands whole, as a short secret is.
bool masked_by_runs(std::string_view secret)
{
    return secret.size() >= min_secret_run_bytes
        && secret.find_first_of(" \t\r\n\"{}") == std::string_view::npos;
}

// A masked tail that reaches the end of an open text is held while it is no longer than this: a
// run that goes on in the next piece is then masked once. A longer one (a secret repeated again
// and again) is let go masked, so what is held stays small.
constexpr size_t max_held_mask_bytes = 4096;

} // namespace

SecretRuns::SecretRuns(const std::vector<std::string_view>& secrets)
{
    m_building.emplace_back();
    for (const std::string_view secret : secrets) {
        std::vector<std::string> plain = plain_forms(secret);
        for (const std::string& form : plain) {
            std::string head = lowered(form.substr(0, std::min(form.size(), min_secret_run_bytes - 1)));
            m_heads.push_back(Head {std::move(head), form.size()});
        }
        if (!masked_by_runs(secret)) {
            for (std::string& form : plain)
                m_whole_forms.push_back(std::move(form));
            continue;
        }
        for (std::string& form : plain) {
            add_run_form(form);
            wipe(form);
        }
        std::string every = percent_every_byte(secret);
        add_run_form(every);
        wipe(every);
        for (size_t skipped = 0; skipped < 3; ++skipped) {
            for (const std::string_view alphabet : {base64_alphabet, base64url_alphabet}) {
                std::string encoded = base64_run(secret, skipped, alphabet);
                add_run_form(encoded);
                wipe(encoded);
            }
        }
    }
    seal();
}

SecretRuns::~SecretRuns()
{
    if (!m_edge_bytes.empty()) OPENSSL_cleanse(m_edge_bytes.data(), m_edge_bytes.size());
    OPENSSL_cleanse(m_root, sizeof(m_root));
    for (std::string& form : m_whole_forms)
        wipe(form);
    for (Head& head : m_heads)
        wipe(head.bytes);
}

void SecretRuns::add_run_form(std::string_view form)
{
    m_last = 0;
    for (const char c : form)
        extend(lower(static_cast<unsigned char>(c)));
}

// One byte more of the form being added, in the construction of a suffix automaton over several
// texts: a state that already has the edge is reused (split when it stands for longer texts).
void SecretRuns::extend(unsigned char c)
{
    const auto edge_of = [this](uint32_t state, unsigned char byte) -> std::pair<unsigned char, uint32_t>* {
        for (auto& edge : m_building[state].edges)
            if (edge.first == byte) return &edge;
        return nullptr;
    };
    const auto split = [&](uint32_t from, uint32_t target) {
        const auto clone = static_cast<uint32_t>(m_building.size());
        BuildState copy = m_building[target];
        copy.length = m_building[from].length + 1;
        m_building.push_back(std::move(copy));
        for (int64_t p = from; p >= 0; p = m_building[p].link) {
            auto* edge = edge_of(static_cast<uint32_t>(p), c);
            if (!edge || edge->second != target) break;
            edge->second = clone;
        }
        m_building[target].link = static_cast<int32_t>(clone);
        return clone;
    };

    if (const auto* existing = edge_of(m_last, c)) {
        const uint32_t target = existing->second;
        m_last = m_building[target].length == m_building[m_last].length + 1 ? target : split(m_last, target);
        return;
    }
    const auto fresh = static_cast<uint32_t>(m_building.size());
    BuildState state;
    state.length = m_building[m_last].length + 1;
    m_building.push_back(std::move(state));
    int64_t p = m_last;
    while (p >= 0 && !edge_of(static_cast<uint32_t>(p), c)) {
        m_building[p].edges.emplace_back(c, fresh);
        p = m_building[p].link;
    }
    if (p < 0) {
        m_building[fresh].link = 0;
    } else {
        const uint32_t target = edge_of(static_cast<uint32_t>(p), c)->second;
        m_building[fresh].link = m_building[target].length == m_building[p].length + 1
            ? static_cast<int32_t>(target)
            : static_cast<int32_t>(split(static_cast<uint32_t>(p), target));
    }
    m_last = fresh;
}

void SecretRuns::seal()
{
    const size_t count = m_building.size();
    m_link.resize(count);
    m_length.resize(count);
    m_edges_from.resize(count + 1);
    size_t edges = 0;
    for (size_t s = 0; s < count; ++s)
        edges += m_building[s].edges.size();
    m_edge_bytes.reserve(edges);
    m_edge_targets.reserve(edges);
    for (size_t s = 0; s < count; ++s) {
        BuildState& state = m_building[s];
        m_link[s] = state.link < 0 ? 0 : static_cast<uint32_t>(state.link);
        m_length[s] = state.length;
        m_edges_from[s] = static_cast<uint32_t>(m_edge_bytes.size());
        std::sort(state.edges.begin(), state.edges.end());
        for (const auto& edge : state.edges) {
            m_edge_bytes.push_back(edge.first);
            m_edge_targets.push_back(edge.second);
            if (s == 0) m_root[edge.first] = edge.second;
        }
        OPENSSL_cleanse(state.edges.data(), state.edges.size() * sizeof(state.edges[0]));
    }
    m_edges_from[count] = static_cast<uint32_t>(m_edge_bytes.size());
    std::vector<BuildState>().swap(m_building);
}

// The state `c` leads to from `state`; 0 (the root, which no edge leads to) when none.
uint32_t SecretRuns::next(uint32_t state, unsigned char c) const
{
    if (state == 0) return m_root[c];
    const uint32_t from = m_edges_from[state];
    const uint32_t count = m_edges_from[state + 1] - from;
    const void* found = std::memchr(m_edge_bytes.data() + from, c, count);
    if (!found) return 0;
    return m_edge_targets[static_cast<size_t>(
        static_cast<const unsigned char*>(found) - m_edge_bytes.data())];
}

SecretRuns::Found SecretRuns::find(std::string_view text, Ending ending) const
{
    Found found;
    std::vector<Span>& spans = found.spans;
    const size_t size = text.size();

    // The longest text ending at each byte that stands in some form, by the suffix links: a run of
    // `min_secret_run_bytes` or more is masked whole, however far it reaches either way.
    uint32_t state = 0;
    uint32_t matched = 0;
    for (size_t i = 0; i < size; ++i) {
        const unsigned char c = lower(static_cast<unsigned char>(text[i]));
        while (true) {
            if (const uint32_t to = next(state, c)) {
                state = to;
                ++matched;
                break;
            }
            if (state == 0) {
                matched = 0;
                break;
            }
            state = m_link[state];
            matched = m_length[state];
        }
        if (matched < min_secret_run_bytes) continue;
        const size_t start = i + 1 - matched;
        if (!spans.empty() && start <= spans.back().end)
            spans.back().end = i + 1;
        else
            spans.push_back(Span {start, i + 1});
    }
    for (const std::string& form : m_whole_forms) {
        for (size_t from = 0; from + form.size() <= size;) {
            const void* at = memmem(text.data() + from, size - from, form.data(), form.size());
            if (!at) break;
            const auto start = static_cast<size_t>(static_cast<const char*>(at) - text.data());
            spans.push_back(Span {start, start + form.size()});
            from = start + form.size();
        }
    }

    // The longest tail that begins a plain spelling without being all of it.
    size_t tail = 0;
    const size_t shortest_tail = ending == Ending::Whole ? min_secret_tail_bytes : 1;
    for (const Head& head : m_heads) {
        const size_t longest = std::min({size, head.bytes.size(), head.form_size - 1});
        for (size_t length = longest; length > tail && length >= shortest_tail; --length) {
            if (equal_ignoring_case(
                    text.substr(size - length), std::string_view(head.bytes).substr(0, length))) {
                tail = length;
                break;
            }
        }
    }
    if (ending == Ending::Whole && tail > 0) spans.push_back(Span {size - tail, size});

    for (Span& span : spans) {
        if (const auto escape = escape_around(text, span.start)) span.start = escape->start;
        if (const auto escape = escape_around(text, span.end)) span.end = escape->end;
    }
    join(spans);

    found.held_from = size;
    if (ending == Ending::Whole) return found;
    // What could still grow into a run with the next piece: the longest tail that stands in a form
    // (shorter than a run, or it would be masked), or that begins a secret masked whole.
    const size_t grows = matched < min_secret_run_bytes ? matched : 0;
    size_t held = size - std::max(grows, tail);
    // A mask that reaches the end may go on in the next piece, unless it is already long.
    if (!spans.empty() && spans.back().end == size)
        held = size - spans.back().start <= max_held_mask_bytes ? std::min(held, spans.back().start) : size;
    // No mask is cut: one that reaches into the held tail is held with it.
    while (!spans.empty() && spans.back().end > held) {
        held = std::min(held, spans.back().start);
        spans.pop_back();
    }
    found.held_from = held;
    return found;
}

} // namespace crypto
