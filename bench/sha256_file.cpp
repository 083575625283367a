// Prints the SHA-256 of each file named on the command line the way sha256sum does, so the two
// programs can be timed on the same file by bench/sha256_vs_sha256sum.sh.

#include "platform/crypto.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s FILE...\n", argv[0]);
        return 2;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        const auto hex = crypto::sha256_file_hex(argv[i], UINT64_MAX);
        if (!hex) {
            std::fprintf(stderr, "%s\n", hex.error().c_str());
            status = 1;
            continue;
        }
        std::printf("%s  %s\n", hex->c_str(), argv[i]);
    }
    return status;
}
