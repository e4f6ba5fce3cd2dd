/*
 * Turns a read group's platform text into a platform id, and its PU or ID into the key its counts
 * are kept under.
 */
#include "readdata/qcal/QualCalPlatform.h"

#include <cctype>
#include <cstring>

namespace {

struct PlatformName {
    const char* name;
    int32_t id;
};

// In byte order of the names: the first one found inside a PL wins.
const PlatformName kPlatforms[] = {
    {"454", kPlatformLs454},         {"CAPILLARY", kPlatformCapillary}, {"COMPLETE", kPlatformComplete},
    {"DNBSEQ", kPlatformComplete},   {"ELEMENT", kPlatformIllumina},    {"HELICOS", kPlatformHelicos},
    {"ILLUMINA", kPlatformIllumina}, {"IONTORRENT", kPlatformIonTorrent}, {"LS454", kPlatformLs454},
    {"PACBIO", kPlatformPacbio},     {"SLX", kPlatformIllumina},        {"SOLEXA", kPlatformIllumina},
    {"SOLID", kPlatformSolid},
};

}  // namespace

// A null text and one without a known name both give -1.
int32_t matchPlatform(const char* pl) {
    if (!pl) return -1;
    std::string upper(pl);
    for (char& c : upper) c = char(toupper(static_cast<unsigned char>(c)));
    // Names match anywhere in the text, so "Illumina NovaSeq" is found through ILLUMINA.
    for (const PlatformName& p : kPlatforms)
        if (strstr(upper.c_str(), p.name)) return p.id;
    return -1;
}

std::string makeReadGroupKey(const char* id, const char* pu) {
    // An empty but non-null pu still wins over id. The prefixes keep equal PU and ID texts apart.
    if (pu) return std::string("PU") + pu;
    return std::string("RG") + (id ? id : "");
}
