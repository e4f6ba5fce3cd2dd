/*
 * Parses a list of debug intervals with one shared level and looks up whether a window touches any
 * of them. Parsing replaces all earlier state.
 */
#include "readdata/genome/DebugLocations.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/DataNumber.h"
#include "base/Settings.h"

void DebugLocations::parse(const char* value) {
    level = 1;
    loci.clear();
    texts.clear();
    std::string text = value;
    const size_t hash = text.find('#');
    if (hash != std::string::npos) {
        // A level that is no whole number leaves the setting's default of 1.
        if (readWholeInt<int>(text.c_str() + hash + 1, INT_MIN, INT_MAX, &level) != NumberText::Ok)
            warnSettingIgnored(Setting::Dbgloc, value, "a list of intervals with an optional #level of a whole number");
        // The level is cut off so that the last interval is parsed without it.
        text.resize(hash);
    }
    size_t p = 0;
    while (p < text.size()) {
        size_t q = text.find(',', p);
        if (q == std::string::npos) q = text.size();
        if (q > p) {
            std::unique_ptr<char[]> buf(new char[q - p + 1]);
            memcpy(buf.get(), text.data() + p, q - p);
            buf[q - p] = 0;
            Interval iv;
            if (iv.parse(buf.get())) {
                loci.push_back(iv);
                // Moving the pointer leaves the characters where they are, so the interval's
                // contig name stays valid.
                texts.push_back(std::move(buf));
            }
        }
        p = q + 1;
    }
}

int DebugLocations::levelFor(const char* contig, Locus begin, Locus end) const {
    for (const Interval& iv : loci) {
        if (!strcmp(iv.contig, "*")) return level;
        // Both ranges are half open: an entry [10, 20) does not match a window starting at 20.
        if (contig && !strcmp(iv.contig, contig) && iv.start < end && begin < iv.end) return level;
    }
    return 0;
}
