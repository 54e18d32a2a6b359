// tiffkit: the command-line tool over the imaging kernel and the filter.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc >= 2 && std::strcmp(argv[1], "--help") == 0) {
        std::puts("usage: tiffkit COMMAND ...");
        return 0;
    }
    std::fputs("usage: tiffkit COMMAND ...\n", stderr);
    return 2;
}
