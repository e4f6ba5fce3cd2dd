// The parts of one sharded run never share a site: two that do are one part
// twice or parts of overlapping runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/Exception.h"
#include "base/PartSites.h"

namespace {

struct Site {
    uint32_t part;
    const char* contig;
    uint32_t position;
};

std::string refusal(const std::vector<Site>& sites, const std::vector<std::string>& parts) {
    PartSites s;
    for (const Site& x : sites) s.add(x.part, x.contig, x.position);
    try {
        s.check("Algo", parts);
    } catch (const InvalidArgument& e) {
        return e.what();
    }
    return "";
}

TEST(PartSites, SharedSitesAcrossPartsAreRefused) {
    const std::vector<std::string> parts = {"a.part", "b.part", "c.part"};
    const struct {
        std::vector<Site> sites;
        std::string message;  // "" when taken
    } cases[] = {
        // Disjoint shards, adjacent at a boundary; a contig's position 0 is a
        // site like any other.
        {{{0, "chr1", 0}, {0, "chr1", 999}, {1, "chr1", 1000}, {2, "chr2", 0}}, ""},
        // One site several times in one part (several alleles).
        {{{0, "chr1", 5}, {0, "chr1", 5}, {0, "chr1", 5}, {1, "chr1", 6}}, ""},
        // The same position on other contigs is no clash.
        {{{0, "chr1", 7}, {1, "chr2", 7}, {2, "chr10", 7}}, ""},
        // A copy of a part: the first shared site, 1-based, names both.
        {{{0, "chr1", 9}, {0, "chr1", 20}, {1, "chr1", 30}, {2, "chr1", 9}, {2, "chr1", 20}},
         "Error: Algo: partial files a.part and c.part both hold site chr1:10: a part given twice or parts of "
         "overlapping runs\n"},
        // Overlapping runs sharing one site in the middle, parts given in
        // any order.
        {{{1, "chr2", 50}, {1, "chr2", 70}, {0, "chr2", 60}, {0, "chr2", 70}},
         "Error: Algo: partial files a.part and b.part both hold site chr2:71: a part given twice or parts of "
         "overlapping runs\n"},
        // The largest position still tells contigs apart.
        {{{0, "chr1", 0xFFFFFFFFu}, {1, "chr2", 0xFFFFFFFFu}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(refusal(c.sites, parts), c.message);
}

}  // namespace
