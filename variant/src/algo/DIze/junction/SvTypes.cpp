#include "algo/DIze/junction/SvTypes.h"

#include <cctype>
#include <cstdio>

unsigned parseSVType(const char* text, size_t len) {
    std::string name(text, len);
    for (char& c : name) c = char(std::toupper(static_cast<unsigned char>(c)));
    if (name == "DEL") return kSvDel;
    if (name == "INV") return kSvInv;
    if (name == "DUP") return kSvDup;
    if (name == "FUS") return kSvFus;
    if (name == "ALL") return kSvAll;
    std::fprintf(stderr, "Error: unrecognized SV Type: %s\n", name.c_str());
    return 0;
}

unsigned parseSVTypeList(const std::string& text) {
    unsigned added = 0, removed = 0;
    bool all = false;
    size_t start = 0;
    for (;;) {
        const size_t comma = text.find(',', start);
        const size_t stop = comma == std::string::npos ? text.size() : comma;
        const char* name = text.data() + start;
        size_t len = stop - start;
        const bool minus = len > 0 && name[0] == '-';
        if (minus) {
            ++name;
            --len;
        }
        const unsigned bits = parseSVType(name, len);
        if (bits == kSvAll)
            all = true;
        else if (minus)
            removed |= bits;
        else
            added |= bits;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return all ? kSvAll & ~removed : added;
}
