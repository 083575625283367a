#pragma once

// The search behind `crypto::scrub`: one automaton over every spelling of every live secret, which
// finds in one pass over a text each run of bytes that stands in a secret, whatever the case of its
// letters. Built from the secrets' texts when the set of live secrets changes; immutable after, so
// any number of threads may search with one. Its copies of the secrets are wiped when it goes.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace crypto {

class SecretRuns {
public:
    // A masked part of a text: [start, end).
    struct Span {
        std::size_t start = 0;
        std::size_t end = 0;
    };
    // What to do with the end of a text.
    enum class Ending {
        // The text is whole: a tail that begins a secret is masked.
        Whole,
        // More may follow: a tail that could still grow into a run is held back.
        Open,
    };
    struct Found {
        std::vector<Span> spans; // sorted, apart, never inside a JSON escape
        // With Ending::Open, where the held tail begins (the spans end at or before it); the text's
        // size otherwise.
        std::size_t held_from = 0;
    };

    explicit SecretRuns(const std::vector<std::string_view>& secrets);
    ~SecretRuns();
    SecretRuns(const SecretRuns&) = delete;
    SecretRuns& operator=(const SecretRuns&) = delete;

    Found find(std::string_view text, Ending ending) const;

private:
    void add_run_form(std::string_view form);
    void extend(unsigned char c);
    void seal();
    std::uint32_t next(std::uint32_t state, unsigned char c) const;

    // The suffix automaton of the lower-cased run forms, each state's edges sorted by byte in one
    // array. The root's edges are also a table of every byte: a text without secrets stays there.
    struct BuildState {
        std::int32_t link = -1;
        std::uint32_t length = 0;
        std::vector<std::pair<unsigned char, std::uint32_t>> edges;
    };
    std::vector<BuildState> m_building;
    std::uint32_t m_last = 0;

    std::vector<std::uint32_t> m_link;
    std::vector<std::uint32_t> m_length;
    std::vector<std::uint32_t> m_edges_from; // one more than the states
    std::vector<unsigned char> m_edge_bytes;
    std::vector<std::uint32_t> m_edge_targets;
    std::uint32_t m_root[256] = {};

    // Secrets masked only whole (too short, or documents that hold secrets), in their plain
    // spellings, as they are.
    std::vector<std::string> m_whole_forms;
    // The first bytes (up to a run's length less one) of each plain spelling of every secret,
    // lower-cased, with the spelling's length: a text that ends in one ends in the secret.
    struct Head {
        std::string bytes;
        std::size_t form_size = 0;
    };
    std::vector<Head> m_heads;
};

} // namespace crypto
