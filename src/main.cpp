#include <cstdio>

int main()
{
    std::puts("Kestrovan: the editor window is not part of this build yet.");
    return 0;
}
