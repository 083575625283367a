/*
 * Turns URL text into a normalised WebUrl and back, and does the same for form-encoded pairs.
 * Control runs from the scheme to the authority and then to whatever follows the host, with "file"
 * on its own branch; each stage percent-encodes its own pieces with a set that suits them. Offsets
 * passed between the stages index one preprocessed copy of the input, which must outlive the views
 * cut from it. The scheme has to be stored in lower case before the authority is read, because
 * dropping a default port looks it up. There is no mutable shared state, and the parsing failures
 * raised here carry one fixed text without a reason.
 */
#include "platform/web_url.h"

#include "platform/text/text.h"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <fmt/format.h>
#include <unicode/uidna.h>
#include <vector>

namespace web_url {

std::optional<uint16_t> default_port(std::string_view scheme);

namespace {

constexpr std::string_view failure_text = "invalid URL";

bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}

bool is_hex(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Needs a character that passed is_hex. Setting bit 0x20 folds capitals onto small letters, so 'B'
// (0x42) becomes 'b' (0x62) and gives 11.
int hex_value(char c)
{
    if (is_digit(c)) return c - '0';
    return (c | 0x20) - 'a' + 10;
}

// ASCII only and independent of the locale, so bytes of a multi-byte UTF-8 sequence pass through
// untouched.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}

// "file" is named separately because it is special yet has no default port, so default_port alone
// would miss it. The scheme must already be in lower case.
bool is_special(std::string_view scheme)
{
    return scheme == "file" || default_port(scheme).has_value();
}

// The bytes the standard removes before parsing: leading and trailing C0 controls and spaces, and
// every tab and line break anywhere.
std::string preprocess(std::string_view input)
{
    size_t begin = 0, end = input.size();
    // The cast matters where char is signed: bytes from 0x80 up would compare as negative and
    // UTF-8 text at either end would be trimmed away.
    while (begin < end && static_cast<unsigned char>(input[begin]) <= 0x20)
        ++begin;
    while (end > begin && static_cast<unsigned char>(input[end - 1]) <= 0x20)
        --end;
    std::string out;
    out.reserve(end - begin);
    for (char c : input.substr(begin, end - begin)) {
        if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
    }
    return out;
}

// Covers DEL and all non-ASCII bytes as well as the controls, so a UTF-8 character is encoded byte
// by byte: "é" becomes "%C3%A9".
bool in_c0_control_set(unsigned char c)
{
    return c < 0x20 || c > 0x7E;
}

// The standard's percent-encode sets: the C0 control set and the bytes of `extra`.
bool in_c0_control_set_or(unsigned char c, std::string_view extra)
{
    return in_c0_control_set(c) || extra.find(char(c)) != std::string_view::npos;
}

bool in_fragment_set(unsigned char c)
{
    return in_c0_control_set_or(c, " \"<>`");
}

bool in_query_set(unsigned char c)
{
    return in_c0_control_set_or(c, " \"#<>");
}

bool in_special_query_set(unsigned char c)
{
    return in_c0_control_set_or(c, " \"#<>'");
}

bool in_path_set(unsigned char c)
{
    return in_c0_control_set_or(c, " \"#<>?`{}");
}

bool in_userinfo_set(unsigned char c)
{
    return in_c0_control_set_or(c, " \"#<>?`{}/:;=@[\\]^|");
}

// None of the sets above contains '%', so escapes already in the text survive as written: "%41" is
// neither decoded nor turned into "%2541".
std::string percent_encode(std::string_view text, bool (*in_set)(unsigned char))
{
    std::string out;
    for (char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (in_set(byte))
            out += fmt::format("%{:02X}", byte);
        else
            out.push_back(c);
    }
    return out;
}

// A '%' without two hex digits after it is kept literally, so "%4" and "%zz" come out unchanged.
// The result can hold arbitrary bytes, NUL and invalid UTF-8 included, and callers have to check
// it afterwards.
std::string percent_decode(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
            out.push_back(char(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    return out;
}

// The sizes are compared first because std::equal reads as many characters from b as a has.
bool text_equals_ignoring_case(std::string_view a, std::string_view b)
{
    return a.size() == b.size()
        && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

bool is_forbidden_host_code_point(char c)
{
    // The explicit length is needed because the list begins with NUL; built from the bare literal,
    // the view would end there and be empty. Keep it in step with the characters when editing.
    constexpr std::string_view forbidden {"\0\t\n\r #/:<>?@[\\]^|", 17};
    return forbidden.find(c) != std::string_view::npos;
}

bool is_forbidden_domain_code_point(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    return is_forbidden_host_code_point(c) || byte < 0x20 || c == '%' || byte == 0x7F;
}

// Returns at least one part, even for empty text, which is what lets callers use back() unchecked.
// Empty parts are kept: "a..b" gives "a", "", "b" and "a." gives "a", "". The parts point into the
// argument and must not outlive it.
std::vector<std::string_view> split_dots(std::string_view text)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        parts.push_back(
            text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) return parts;
        start = dot + 1;
    }
}

// An IPv4 number in decimal, octal ("0…") or hexadecimal ("0x…"); nothing when it is not one.
std::optional<uint64_t> ipv4_number(std::string_view part)
{
    if (part.empty()) return std::nullopt;
    int radix = 10;
    // A lone "0" is too short for either prefix and stays decimal. "0x" with nothing after it
    // leaves an empty part, skips the loop and counts as 0.
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        radix = 16;
        part.remove_prefix(2);
    } else if (part.size() >= 2 && part[0] == '0') {
        radix = 8;
        part.remove_prefix(1);
    }
    uint64_t value = 0;
    for (char c : part) {
        int digit = -1;
        if (radix == 16 && is_hex(c))
            digit = hex_value(c);
        else if (radix == 10 && is_digit(c))
            digit = c - '0';
        else if (radix == 8 && c >= '0' && c <= '7')
            digit = c - '0';
        if (digit < 0) return std::nullopt;
        // Anything past 2^32 fails anyway; stop growing before the value can overflow.
        value = std::min<uint64_t>(value * uint64_t(radix) + uint64_t(digit), uint64_t(1) << 40);
    }
    return value;
}

// Decides whether a domain must be read as IPv4. One trailing dot is ignored, so "1.2.3.4." still
// counts.
bool ends_in_a_number(std::string_view domain)
{
    auto parts = split_dots(domain);
    if (parts.back().empty()) {
        if (parts.size() == 1) return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // Digits alone are enough even when they are no valid number: "a.09" answers true although 9
    // is not octal, so parse_ipv4 then rejects the host instead of it passing as a domain.
    if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
    return ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view domain)
{
    auto parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1) parts.pop_back();
    if (parts.size() > 4) return fail(std::string(failure_text));
    std::vector<uint64_t> numbers;
    for (std::string_view part : parts) {
        auto number = ipv4_number(part);
        if (!number) return fail(std::string(failure_text));
        numbers.push_back(*number);
    }
    for (size_t i = 0; i + 1 < numbers.size(); ++i) {
        if (numbers[i] > 255) return fail(std::string(failure_text));
    }
    // The last part may span 5 - n bytes for n parts: below 2^32 when it stands alone, below 2^24
    // with two parts, below 256 with four. The list cannot be empty here, since an empty part has
    // already failed.
    const uint64_t limit = uint64_t(1) << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit) return fail(std::string(failure_text));
    uint64_t address = numbers.back();
    for (size_t i = 0; i + 1 < numbers.size(); ++i)
        address += numbers[i] << (8 * (3 - i));
    return fmt::format(
        "{}.{}.{}.{}", (address >> 24) & 255, (address >> 16) & 255, (address >> 8) & 255, address & 255);
}

// Takes the text between the brackets and returns the shortened form with the brackets put back.
// `piece` is the next slot to fill, and `compress` remembers the slot after "::" so that the
// pieces behind it can be moved to the end once their number is known.
Result<std::string> parse_ipv6(std::string_view input)
{
    const auto failure = [] { return fail(std::string(failure_text)); };
    std::array<uint16_t, 8> address {};
    size_t piece = 0;
    std::optional<size_t> compress;
    size_t i = 0;
    // Reading past the end yields NUL, which spares the look-ahead its bounds checks. A real NUL
    // in the input looks the same, so the loops also compare `i` with the size.
    const auto at = [&](size_t k) { return k < input.size() ? input[k] : '\0'; };
    if (at(i) == ':') {
        if (at(i + 1) != ':') return failure();
        i += 2;
        // The "::" takes up one slot, left at zero, so it stands for at least one piece. "::1"
        // sets compress to 1 and stores the 1 in slot 1.
        compress = ++piece;
    }
    while (i < input.size()) {
        if (piece == 8) return failure();
        if (at(i) == ':') {
            // A second "::" would leave the number of zeros on each side undecided.
            if (compress) return failure();
            ++i;
            compress = ++piece;
            continue;
        }
        unsigned value = 0, length = 0;
        // At most four digits are taken; a fifth is then neither ':' nor '.', and the address
        // fails below.
        while (length < 4 && i < input.size() && is_hex(at(i))) {
            value = value * 16 + unsigned(hex_value(at(i)));
            ++i;
            ++length;
        }
        if (at(i) == '.' && i < input.size()) {
            if (length == 0) return failure();
            // The digits just read as hex were the first decimal number of an embedded IPv4
            // address, so step back and read them again in base ten.
            i -= length;
            // The four IPv4 bytes fill two pieces, so slot 6 is the last one they can start in.
            if (piece > 6) return failure();
            int numbers_seen = 0;
            while (i < input.size()) {
                std::optional<unsigned> ipv4_piece;
                if (numbers_seen > 0) {
                    if (at(i) == '.' && numbers_seen < 4)
                        ++i;
                    else
                        return failure();
                }
                if (!is_digit(at(i)) || i >= input.size()) return failure();
                while (i < input.size() && is_digit(at(i))) {
                    const unsigned number = unsigned(at(i) - '0');
                    if (!ipv4_piece)
                        ipv4_piece = number;
                    else if (*ipv4_piece == 0)
                        return failure();
                    else
                        ipv4_piece = *ipv4_piece * 10 + number;
                    if (*ipv4_piece > 255) return failure();
                    ++i;
                }
                // Two decimal numbers share a piece: for "1.2" the slot goes from 0x0001 to
                // 0x0102. The slot advances after the second and fourth number.
                address[piece] = uint16_t(address[piece] * 0x100 + *ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4) ++piece;
            }
            if (numbers_seen != 4) return failure();
            break;
        }
        if (at(i) == ':' && i < input.size()) {
            ++i;
            // A single ':' at the end, as in "1:", has no piece after it. In "1::" the second
            // colon is still there and the next round handles it.
            if (i >= input.size()) return failure();
        } else if (i < input.size()) {
            return failure();
        }
        address[piece++] = uint16_t(value);
    }
    if (compress) {
        size_t swaps = piece - *compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[*compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        return failure();
    }
    // The serialisation compresses the first longest run of two or more zero pieces.
    size_t best_start = 8, best_length = 1;
    for (size_t k = 0; k < 8;) {
        if (address[k] != 0) {
            ++k;
            continue;
        }
        size_t end = k;
        while (end < 8 && address[end] == 0)
            ++end;
        if (end - k > best_length) {
            best_start = k;
            best_length = end - k;
        }
        k = end;
    }
    std::string out = "[";
    bool ignore0 = false;
    for (size_t k = 0; k < 8; ++k) {
        if (ignore0 && address[k] == 0) continue;
        ignore0 = false;
        if (k == best_start) {
            // After an earlier piece one ':' is already written, so only one more is needed. At
            // the start both are.
            out += k == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        out += fmt::format("{:x}", address[k]);
        if (k != 7) out += ':';
    }
    return out + "]";
}

bool starts_with_ace_prefix(std::string_view label)
{
    return label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-'
        && label[3] == '-';
}

// UTS #46 processing as the standard asks for it (no hyphen or length checks, non-transitional,
// bidi and joiner checks on).
Result<std::string> domain_to_ascii(const std::string& domain)
{
    const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return (c & 0x80) == 0; });
    // Plain ASCII without a punycode label only needs lower-casing, so ICU is skipped. A label
    // starting with "xn--" in either case still goes through it, because its encoded content has
    // to be validated.
    if (ascii) {
        const auto labels = split_dots(domain);
        if (std::none_of(labels.begin(), labels.end(), starts_with_ace_prefix)) {
            std::string out = domain;
            for (char& c : out)
                c = lower(c);
            return out;
        }
    }
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII
            | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    if (U_FAILURE(status)) return fail(std::string(failure_text));
    std::string out(domain.size() * 4 + 64, '\0');
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = uidna_nameToASCII_UTF8(
        idna, domain.data(), int32_t(domain.size()), out.data(), int32_t(out.size()), &info, &status);
    uidna_close(idna);
    // ICU reports these conditions as errors even though they are accepted here, so they are
    // masked out and any other error bit fails the host.
    constexpr uint32_t ignored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG
        | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN
        | UIDNA_ERROR_HYPHEN_3_4;
    if (U_FAILURE(status) || (info.errors & ~ignored) != 0) return fail(std::string(failure_text));
    out.resize(size_t(length));
    // Mapping can remove characters altogether: a host made only of soft hyphens ends up empty,
    // and the empty-label error for it was masked out above.
    if (out.empty()) return fail(std::string(failure_text));
    return out;
}

// Bracketed text is IPv6 for any scheme. Otherwise a special scheme gets a decoded, lower-cased
// domain or an IPv4 address, while other schemes keep the text opaque: its case stays and "127.1"
// is not expanded.
Result<std::string> parse_host(std::string_view input, bool special)
{
    if (input.starts_with('[')) {
        if (!input.ends_with(']')) return fail(std::string(failure_text));
        return parse_ipv6(input.substr(1, input.size() - 2));
    }
    if (!special) {
        if (std::any_of(input.begin(), input.end(), is_forbidden_host_code_point))
            return fail(std::string(failure_text));
        return percent_encode(input, in_c0_control_set);
    }
    const std::string ascii = TRY(domain_to_ascii(percent_decode(input)));
    // Checked after decoding and mapping, since either can produce such characters: "a%2Fb" has
    // become "a/b" by now and is refused.
    if (std::any_of(ascii.begin(), ascii.end(), is_forbidden_domain_code_point))
        return fail(std::string(failure_text));
    if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
    return ascii;
}

bool is_windows_drive_letter(std::string_view text)
{
    return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_single_dot(std::string_view segment)
{
    return segment == "." || text_equals_ignoring_case(segment, "%2e");
}

bool is_double_dot(std::string_view segment)
{
    return segment == ".." || text_equals_ignoring_case(segment, ".%2e")
        || text_equals_ignoring_case(segment, "%2e.") || text_equals_ignoring_case(segment, "%2e%2e");
}

// A path made of segments ("/a/b"), with "." and ".." segments resolved as the standard does:
// a dot segment at the end leaves an empty last segment, so "/a/.." is "/" and "/a/." is "/a/".
std::string parse_segments(std::string_view text, bool special)
{
    const std::string_view separators = special ? "/\\" : "/";
    std::vector<std::string> segments;
    // The leading separator is dropped because each segment is written with its own "/" at the
    // end. Empty text stays empty for other schemes, but for special ones it runs through the loop
    // once and becomes "/".
    if (!text.empty() && separators.find(text[0]) != std::string_view::npos)
        text.remove_prefix(1);
    else if (text.empty() && !special)
        return std::string();
    for (;;) {
        const size_t end = text.find_first_of(separators);
        const std::string_view segment = text.substr(0, end);
        const bool last = end == std::string_view::npos;
        if (is_double_dot(segment)) {
            // A ".." with nothing left to remove is ignored, so "/../a" is "/a".
            if (!segments.empty()) segments.pop_back();
            if (last) segments.emplace_back();
        } else if (is_single_dot(segment)) {
            if (last) segments.emplace_back();
        } else {
            segments.push_back(percent_encode(segment, in_path_set));
        }
        if (last) break;
        text.remove_prefix(end + 1);
    }
    std::string out;
    for (const std::string& segment : segments)
        out += "/" + segment;
    return out;
}

// Whatever follows the host (or the scheme of a URL without one): the path, then "?…" and "#…".
// `opaque` marks a path that is not made of segments ("mailto:x").
void parse_path_query_fragment(std::string_view rest, bool special, bool opaque, WebUrl& url)
{
    // The fragment is cut off first, so that a '?' behind '#' belongs to it: "/a#b?c" has the
    // fragment "b?c" and no query. The flags keep an empty query or fragment, as in "/a?",
    // distinct from an absent one.
    const size_t hash = rest.find('#');
    url.has_fragment = hash != std::string_view::npos;
    if (url.has_fragment) url.fragment = percent_encode(rest.substr(hash + 1), in_fragment_set);
    rest = rest.substr(0, hash);
    const size_t question = rest.find('?');
    url.has_query = question != std::string_view::npos;
    if (url.has_query)
        url.query = percent_encode(rest.substr(question + 1), special ? in_special_query_set : in_query_set);
    rest = rest.substr(0, question);
    url.path = opaque ? percent_encode(rest, in_c0_control_set) : parse_segments(rest, special);
}

// The authority after "//" (or the slashes a special scheme skips) up to the first "/", "?" or
// "#" (and "\" for special schemes); returns where it ends.
Result<size_t> parse_authority(std::string_view text, size_t start, bool special, WebUrl& url)
{
    const std::string_view terminators = special ? "/?#\\" : "/?#";
    size_t end = text.find_first_of(terminators, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view authority = text.substr(start, end - start);

    // The last '@' ends the credentials, so "a@b@c" has the user name "a%40b" and the host "c".
    // The password starts at the first ':' within them, and later colons are encoded as "%3A".
    const size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const size_t colon = userinfo.find(':');
        url.username = percent_encode(userinfo.substr(0, colon), in_userinfo_set);
        if (colon != std::string_view::npos)
            url.password = percent_encode(userinfo.substr(colon + 1), in_userinfo_set);
        authority.remove_prefix(at + 1);
        if (authority.empty()) return fail(std::string(failure_text));
    }

    // The port starts at the first ":" outside brackets.
    size_t colon = std::string_view::npos;
    bool inside_brackets = false;
    for (size_t i = 0; i < authority.size(); ++i) {
        if (authority[i] == '[') inside_brackets = true;
        if (authority[i] == ']') inside_brackets = false;
        if (authority[i] == ':' && !inside_brackets) {
            colon = i;
            break;
        }
    }
    const std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty() && (special || colon != std::string_view::npos))
        return fail(std::string(failure_text));
    url.host = host_text.empty() ? std::string() : TRY(parse_host(host_text, special));

    if (colon != std::string_view::npos) {
        const std::string_view port_text = authority.substr(colon + 1);
        uint32_t port = 0;
        for (char c : port_text) {
            if (!is_digit(c)) return fail(std::string(failure_text));
            // Clamping keeps a long run of digits from overflowing. Once at 70000 the value stays
            // there, so the range check below still sees it as too large.
            port = std::min<uint32_t>(port * 10 + uint32_t(c - '0'), 70000);
        }
        if (port > 65535) return fail(std::string(failure_text));
        if (!port_text.empty() && default_port(url.scheme) != uint16_t(port)) url.port = uint16_t(port);
    }
    return end;
}

Result<void> parse_file(std::string_view text, size_t pos, WebUrl& url)
{
    const bool slash = pos < text.size() && (text[pos] == '/' || text[pos] == '\\');
    const bool two_slashes
        = slash && pos + 1 < text.size() && (text[pos + 1] == '/' || text[pos + 1] == '\\');
    url.host = std::string();
    if (!two_slashes) {
        parse_path_query_fragment(text.substr(pos), true, false, url);
        return {};
    }
    pos += 2;
    size_t end = text.find_first_of("/\\?#", pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view host_text = text.substr(pos, end - pos);
    if (!host_text.empty() && !is_windows_drive_letter(host_text)) {
        std::string host = TRY(parse_host(host_text, true));
        // The comparison follows parse_host, so "LOCALHOST" is already folded and is dropped too.
        url.host = host == "localhost" ? std::string() : std::move(host);
    }
    parse_path_query_fragment(text.substr(end), true, false, url);
    return {};
}

} // namespace

// Compares exactly, so the scheme has to be in lower case. "file" gets nothing, like an unknown
// scheme.
std::optional<uint16_t> default_port(std::string_view scheme)
{
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    if (scheme == "ftp") return 21;
    return std::nullopt;
}

Result<WebUrl> parse(std::string_view input)
{
    const std::string text = preprocess(input);
    if (text.empty() || !is_alpha(text[0])) return fail(std::string(failure_text));
    size_t colon = 1;
    while (colon < text.size()
        && (is_alpha(text[colon]) || is_digit(text[colon]) || text[colon] == '+' || text[colon] == '-'
            || text[colon] == '.'))
        ++colon;
    if (colon == text.size() || text[colon] != ':') return fail(std::string(failure_text));

    WebUrl url;
    url.scheme = text.substr(0, colon);
    for (char& c : url.scheme)
        c = lower(c);
    size_t pos = colon + 1;
    const std::string_view view = text;

    if (url.scheme == "file") {
        TRY(parse_file(view, pos, url));
        return url;
    }
    const bool special = is_special(url.scheme);
    bool opaque = false;
    if (special) {
        // Any number of slashes of either kind is skipped, so "http:h", "http:/h" and "http:\\\h"
        // all name the host "h". "file" has to branch off earlier because there the number of
        // slashes decides whether a host follows.
        while (pos < view.size() && (view[pos] == '/' || view[pos] == '\\'))
            ++pos;
        pos = TRY(parse_authority(view, pos, true, url));
    } else if (view.substr(pos).starts_with("//")) {
        pos = TRY(parse_authority(view, pos + 2, false, url));
    } else {
        // Only reached without an authority: "foo:/a" has a path of segments, while "foo:a" is
        // opaque and keeps its dots and slashes as they are.
        opaque = !view.substr(pos).starts_with('/');
    }
    parse_path_query_fragment(view.substr(pos), special, opaque, url);
    return url;
}

bool same_origin(const WebUrl& a, const WebUrl& b)
{
    // parse already leaves default ports out; the fallback also makes a WebUrl with 80 set
    // explicitly equal to one without a port. When neither has a port or a default, the two empty
    // values compare equal.
    const auto effective_port
        = [](const WebUrl& url) { return url.port ? url.port : default_port(url.scheme); };
    return a.scheme == b.scheme && a.host == b.host && effective_port(a) == effective_port(b);
}

std::string serialize(const WebUrl& url)
{
    std::string out = url.scheme + ":";
    if (url.host) {
        out += "//";
        if (!url.username.empty() || !url.password.empty()) {
            out += url.username;
            if (!url.password.empty()) out += ":" + url.password;
            out += "@";
        }
        out += *url.host;
        if (url.port) out += fmt::format(":{}", *url.port);
    } else if (url.path.starts_with("//")) {
        // Without "/." the path's first empty segment would read back as an empty host.
        out += "/.";
    }
    out += url.path;
    if (url.has_query) out += "?" + url.query;
    if (url.has_fragment) out += "#" + url.fragment;
    return out;
}

FormPairs parse_form_urlencoded(std::string_view text)
{
    const auto decode = [](std::string_view part) {
        std::string plus_as_space(part);
        // Must come before the percent-decoding, or a plus sign sent as "%2B" would turn into a
        // space as well.
        std::replace(plus_as_space.begin(), plus_as_space.end(), '+', ' ');
        return text::to_valid_utf8(percent_decode(plus_as_space));
    };
    FormPairs pairs;
    size_t start = 0;
    // A start equal to the size is a last, empty sequence, as after a trailing '&'. Empty
    // sequences give no pair, so "a=1&&b" yields ("a", "1") and ("b", "").
    while (start <= text.size()) {
        size_t end = text.find('&', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view sequence = text.substr(start, end - start);
        if (!sequence.empty()) {
            // Only the first '=' separates: "a=b=c" is the name "a" with the value "b=c".
            const size_t equals = sequence.find('=');
            pairs.emplace_back(decode(sequence.substr(0, equals)),
                equals == std::string_view::npos ? std::string() : decode(sequence.substr(equals + 1)));
        }
        start = end + 1;
    }
    return pairs;
}

std::string serialize_form_urlencoded(const FormPairs& pairs)
{
    const auto encode = [](std::string_view part, std::string& out) {
        for (char c : part) {
            if (is_alpha(c) || is_digit(c) || c == '*' || c == '-' || c == '.' || c == '_')
                out.push_back(c);
            else if (c == ' ')
                out.push_back('+');
            else
                out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
        }
    };
    std::string out;
    for (const auto& [name, value] : pairs) {
        // Testing the output is enough, because even a pair of two empty strings has written its
        // "=".
        if (!out.empty()) out.push_back('&');
        encode(name, out);
        out.push_back('=');
        encode(value, out);
    }
    return out;
}

// Expects the serialised host that parse produces. The names are compared exactly, and inet_pton
// takes only four decimal parts, so "127.1" is recognised after parsing but not as raw text.
bool is_loopback_host(std::string_view host)
{
    if (host == "localhost" || host == "[::1]") return true;
    in_addr address {};
    return inet_pton(AF_INET, std::string(host).c_str(), &address) == 1
        && (ntohl(address.s_addr) >> 24) == 127;
}

} // namespace web_url
