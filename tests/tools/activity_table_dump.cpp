// Prints the activity table of one ploidy: 513 rows, tab-separated, each
// value with 17 significant digits, for the numpy oracle.
#include <cstdio>
#include <cstdlib>

#include "algo/vcall/ActivityTable.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: activity_table_dump PLOIDY\n");
        return 2;
    }
    const int ploidy = atoi(argv[1]);
    if (ploidy < 1 || ploidy > 32) {
        fprintf(stderr, "activity_table_dump: ploidy must be 1 to 32\n");
        return 2;
    }
    const ActivityTable table(ploidy);
    for (int i = 0; i < 513; ++i) {
        const int width = (i >= ActivityTable::kActivityRows && ploidy == 1 ? 2 : ploidy) + 1;
        const double* row = table.row(i);
        for (int j = 0; j < width; ++j) printf(j ? "\t%.17g" : "%.17g", row[j]);
        putchar('\n');
    }
    return 0;
}
