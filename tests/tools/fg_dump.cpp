// Test tool for the feature-graph assembler, reading one case from standard
// input:
//   ref <contig> <start> <bases>          the region's reference haplotype
//   set <field> <value>                   a FeatureGraphSettings field by name
//   read <name> <pos> <cigar> <bases> <quals> [mapq [flag [mateElsewhere]]]
//                                         an aligned read (pos 0-based, quals
//                                         phred+33); its clip spans the whole
//                                         read, soft clips included
//   assemble | check                      run the assembler (trace on standard
//                                         error) or the region check
// assemble prints "haplotype <toString with score>" per haplotype of the
// result set; check prints "tally <name> <five counters>" for regions, bases
// and depth.
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ToolInput.h"
#include "algo/assembler/sw/Cigar.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "readdata/bam/BamRecord.h"
#include "readdata/reads/Read.h"

namespace {

int fail(int lineNo, const std::string& line, const std::string& what) {
    return toolinput::failLine("fg_dump", lineNo, line, what);
}

using toolinput::parseInt;

// Tries the two ratio fields first, then the integer table, then the two switches. False means an
// unknown name or a value that does not parse whole, and s is then unchanged.
bool setField(FeatureGraphSettings& s, const std::string& name, const std::string& value) {
    long v;
    if (name == "minIndelRatio" || name == "minSnpRatio") {
        char* end = nullptr;
        const double d = strtod(value.c_str(), &end);
        // strtod stops at the first character it cannot use, so "0.2x" leaves end on the 'x' and
        // is refused. Empty text would leave end on the terminator and pass as 0, hence the
        // separate test.
        if (value.empty() || *end) return false;
        (name == "minIndelRatio" ? s.minIndelRatio : s.minSnpRatio) = d;
        return true;
    }
    if (!parseInt(value, v)) return false;
    // The table holds addresses inside this call's s, so it has to be built anew on each call and
    // cannot be static.
    struct Field {
        const char* name;
        int* target;
    } ints[] = {{"minReadLength", &s.minReadLength},       {"minMapQual", &s.minMapQual},
                {"minBaseQual", &s.minBaseQual},           {"minDepth", &s.minDepth},
                {"minIndelSupport", &s.minIndelSupport},   {"minSnpSupport", &s.minSnpSupport},
                {"minScaffoldSupport", &s.minScaffoldSupport}, {"maxHaplotypes", &s.maxHaplotypes},
                {"extendSoftClipThresh", &s.extendSoftClipThresh}};
    for (const Field& f : ints)
        if (name == f.name) {
            *f.target = int(v);
            return true;
        }
    // The switches take numbers: 0 turns one off and any other integer turns it on, while a word
    // such as "true" has already failed in parseInt.
    if (name == "realignHaplotypes") s.realignHaplotypes = v != 0;
    else if (name == "extendSoftClip") s.extendSoftClip = v != 0;
    else return false;
    return true;
}

// Carries out the lines in order in one pass. Reads and settings accumulate and are kept after a
// command, so a later assemble or check sees all reads so far and the settings as they then stand.
// The first bad line ends the run with status 2, after the output of earlier commands.
int run() {
    // These deques own the memory that the reads and the reference point into. Appending to a
    // deque leaves its existing elements in place; a vector could move them as it grows and leave
    // those raw pointers dangling.
    std::deque<std::string> text;
    std::deque<std::vector<uint8_t>> quals;
    std::deque<std::vector<uint32_t>> cigars;
    std::deque<Read> reads;
    std::unique_ptr<Haplotype> ref;
    FeatureGraphSettings settings;
    std::string line;
    int lineNo = 0;
    std::string kind;
    std::vector<std::string> args;
    while (toolinput::nextWords(std::cin, lineNo, line, kind, args)) {
        if (kind == "ref") {
            long start;
            // The parse must come before the sign test, since start has no value until parseInt
            // sets it.
            if (ref || args.size() != 3 || !parseInt(args[1], start) || start < 0)
                return fail(lineNo, line, "expected one ref <contig> <start> <bases>");
            text.push_back(args[0]);
            const char* contig = text.back().c_str();
            text.push_back(args[2]);
            ref = std::make_unique<Haplotype>();
            ref->bases = text.back().c_str();
            ref->length = text.back().size();
            // The end is exclusive: start 100 with 8 bases gives 100 to 108, and the CIGAR below
            // becomes a single 8M.
            ref->loc = GenomeLoc{int32_t(start), int32_t(start + long(ref->length)), contig};
            ref->isRef = true;
            ref->cigar.add(uint32_t(ref->length), CigarOperator::M);
            continue;
        }
        if (!ref) return fail(lineNo, line, "the ref line must come first");
        if (kind == "set") {
            if (args.size() != 2 || !setField(settings, args[0], args[1]))
                return fail(lineNo, line, "expected set <field> <value>");
        } else if (kind == "read") {
            // These defaults stand when the optional words are left out, because parseInt is
            // called only for words that are present.
            long pos, mapq = 60, flag = 0, elsewhere = 0;
            if (args.size() < 5 || args.size() > 8 || !parseInt(args[1], pos) || pos < 0 ||
                (args.size() > 5 && !parseInt(args[5], mapq)) || (args.size() > 6 && !parseInt(args[6], flag)) ||
                (args.size() > 7 && !parseInt(args[7], elsewhere)) || mapq < 0 || mapq > 255)
                return fail(lineNo, line, "expected read <name> <pos> <cigar> <bases> <quals> [mapq [flag [mateElsewhere]]]");
            Cigar cigar(args[2]);
            const std::string &bases = args[3], &q = args[4];
            if (cigar.empty() || size_t(cigar.getReadLength()) != bases.size() || q.size() != bases.size())
                return fail(lineNo, line, "the CIGAR, bases and qualities do not agree");
            std::vector<uint8_t> qv;
            if (!toolinput::parsePhred33(q, qv)) return fail(lineNo, line, "bad quality character");
            quals.push_back(qv);
            // The parsed Cigar ends with this input line, so its elements are copied to storage
            // that lives as long as the read.
            cigars.emplace_back(cigar.begin(), cigar.end());
            text.push_back(args[0]);
            const char* qname = text.back().c_str();
            text.push_back(bases);
            reads.emplace_back();
            Read& r = reads.back();
            r.qname = qname;
            r.bases = reinterpret_cast<const uint8_t*>(text.back().c_str());
            r.quals = quals.back().data();
            r.len = int32_t(bases.size());
            r.mapq = uint8_t(mapq);
            r.flag = uint16_t(flag);
            r.tid = 0;
            // Any nonzero mateElsewhere gives the mate a contig id different from the read's own
            // 0.
            r.mtid = elsewhere ? 1 : 0;
            r.pos = Locus(pos);
            // Also exclusive: pos 100 and a reference length of 5 give 105.
            r.end = Locus(pos + cigar.getReferenceLength());
            r.cigar = cigars.back().data();
            r.ncigar = int32_t(cigars.back().size());
        } else if (kind == "assemble" || kind == "check") {
            // Clips are rebuilt for each command, so they cover reads added since the last one and
            // carry nothing over from it.
            std::vector<ReadClip> clips;
            for (const Read& r : reads) {
                ReadClip c(&r);
                c.sloc = r.unclippedStart();
                c.eloc = r.unclippedEnd();
                clips.push_back(c);
            }
            FeatureGraphAssembler fg(&settings, 4);
            // Standard output is buffered and standard error is not, so flushing here and after
            // the command keeps results and trace in order when both go to one place.
            fflush(stdout);
            if (kind == "assemble") {
                AssemblyResultSet result;
                fg.assemble(*ref, clips, result);
                for (const Haplotype* h : result.haplotypes()) printf("haplotype %s\n", h->toString(true).c_str());
            } else {
                FeatureGraphAssembler::Tally regions, bases, depth;
                std::vector<GenomeLoc> failed;
                fg.checkRegion(*ref, clips, regions, bases, depth, failed);
                // Must stay in the same order as names, as the loop pairs them by index.
                const FeatureGraphAssembler::Tally* t[] = {&regions, &bases, &depth};
                const char* names[] = {"regions", "bases", "depth"};
                for (int i = 0; i < 3; ++i)
                    printf("tally %s %lld %lld %lld %lld %lld\n", names[i], (long long)t[i]->counts[0],
                           (long long)t[i]->counts[1], (long long)t[i]->counts[2], (long long)t[i]->counts[3],
                           (long long)t[i]->counts[4]);
                printf("failed %zu\n", failed.size());
            }
            fflush(stdout);
        } else {
            return fail(lineNo, line, "unknown line kind");
        }
    }
    // Input without a command line, even empty input, ends here with status 0 and prints nothing.
    return 0;
}

}  // namespace

int main() { return run(); }
