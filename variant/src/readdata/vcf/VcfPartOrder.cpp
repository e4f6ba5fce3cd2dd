#include "readdata/vcf/VcfPartOrder.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <unordered_map>

#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "base/SameFile.h"
#include "readdata/io/IOHandle.h"

namespace {

struct Place {
    int rank = 0;
    long pos = 0;
    std::string contig;
    bool before(const Place& o) const { return rank != o.rank ? rank < o.rank : pos < o.pos; }
    std::string text() const { return contig + ":" + std::to_string(pos); }
};

}  // namespace

void checkVcfPartOrder(const std::string& algo, const std::vector<std::string>& parts,
                       const std::vector<Contig>& contigs) {
    checkDistinctParts(algo, parts);
    std::unordered_map<std::string, int> rank;
    for (const Contig& c : contigs) rank.emplace(c.name, int(rank.size()));
    Place last;
    std::string lastPart;
    bool any = false;
    std::vector<char> buf(1 << 16);
    for (const std::string& part : parts) {
        std::unique_ptr<IOHandle> in(openIOHandleGz(part.c_str(), "r"));
        if (!in)
            throw InvalidArgument(formatError(ERR_FMT("%s: failed to open partial file %s: %s\n"), algo.c_str(),
                                              part.c_str(), std::strerror(errno)));
        Place cur;
        long lineNo = 0;
        for (;;) {
            ssize_t n = in->read_until(buf.data(), buf.size() - 1, '\n');
            if (n < 0)
                throw RuntimeError(formatError(ERR_FMT("%s: failed to read partial file %s: %s\n"), algo.c_str(),
                                               part.c_str(), in->strerror()));
            if (n == 0) break;
            ++lineNo;
            const bool whole = buf[size_t(n) - 1] == '\n';
            buf[size_t(n)] = 0;
            const bool header = buf[0] == '#';
            if (!header) {
                // CHROM and POS: the rest of the line does not matter here.
                const char* tab = std::strchr(buf.data(), '\t');
                char* end = nullptr;
                const long pos = tab ? std::strtol(tab + 1, &end, 10) : 0;
                if (!tab || end == tab + 1 || *end != '\t')
                    throw InvalidArgument(formatError(ERR_FMT("%s: partial file %s has no CHROM and POS at line %ld\n"),
                                                      algo.c_str(), part.c_str(), lineNo));
                const size_t len = size_t(tab - buf.data());
                if (cur.contig.size() != len || cur.contig.compare(0, len, buf.data(), len) != 0) {
                    cur.contig.assign(buf.data(), len);
                    auto it = rank.emplace(cur.contig, int(rank.size())).first;
                    cur.rank = it->second;
                }
                cur.pos = pos;
                if (any && cur.before(last)) {
                    if (lastPart == part)
                        throw InvalidArgument(formatError(ERR_FMT("%s: partial file %s is not sorted: %s follows %s\n"),
                                                          algo.c_str(), part.c_str(), cur.text().c_str(),
                                                          last.text().c_str()));
                    throw InvalidArgument(formatError(
                        ERR_FMT("%s: partial files out of genome order: %s begins at %s, before %s where %s ends; "
                                "give the parts in genome order, each once\n"),
                        algo.c_str(), part.c_str(), cur.text().c_str(), last.text().c_str(), lastPart.c_str()));
                }
                last = cur;
                lastPart = part;
                any = true;
            }
            // The rest of a line longer than the buffer.
            for (bool done = whole; !done;) {
                n = in->read_until(buf.data(), buf.size() - 1, '\n');
                if (n < 0)
                    throw RuntimeError(formatError(ERR_FMT("%s: failed to read partial file %s: %s\n"),
                                                   algo.c_str(), part.c_str(), in->strerror()));
                done = n == 0 || buf[size_t(n) - 1] == '\n';
            }
        }
    }
}
