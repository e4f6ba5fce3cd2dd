// Placeholder entry point until the driver proper lands.
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--version") == 0) {
        printf("quorvane-genomics-202503\n");
        return 0;
    }
    printf("Usage: %s [options] --algo <algo_name> [algo_options]\n", argv[0]);
    return 0;
}
