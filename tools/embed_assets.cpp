// embed_assets <folder> <output.cpp>: writes the embedded front-end table for the build. The output
// is rewritten only when its content changes.

#include "tools/embed_folder.h"

#include <cstdio>
#include <fmt/format.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        fmt::print(stderr, "usage: embed_assets <folder> <output.cpp>\n");
        return 2;
    }
    const auto source = embed::embed_folder(argv[1]);
    if (!source) {
        fmt::print(stderr, "embed_assets: {}\n", source.error());
        return 1;
    }
    const auto written = embed::write_if_changed(argv[2], *source);
    if (!written) {
        fmt::print(stderr, "embed_assets: {}\n", written.error());
        return 1;
    }
    return 0;
}
