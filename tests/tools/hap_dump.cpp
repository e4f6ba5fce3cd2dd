// Test tool for the assembler's shared types, reading cases from standard
// input.
//
// hap_dump events [--merge N] [--no-base-check] [--score] [--vcf FILE]
//   ref <contig> <start> <bases>                a reference window (start 0-based);
//                                               each on a contig of its own
//   hap <bases> <start> <stop> <cigar|*> [score] a haplotype of the last window over
//                                               [start, stop); "*" aligns it with
//                                               alignAltToRef
// For each haplotype: its printEvents line, then one line per event of the
// chosen walk ("event type start stop offset length allele", 0-based span).
// --vcf writes the substitutions, insertions and deletions of every haplotype
// as VCF records (INFO HAP = the haplotype's number from 0); soft clips have
// no VCF form and are left out.
//
// hap_dump readseq <minLength> <minBaseQuality>
//   ref <bases> | hap <bases>                   the reference or a given haplotype
//   read <name> <sample> <bases> <quals> <pos> <end> <alignedStart> <alignedEnd>
//                                               quals as phred+33 text; "-" sample: none
//   cdf <n>...                                  prints "cdf n value" per n
// At the end: "entry <sample> <text>" per entry and "stats longest total count".
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ToolInput.h"
#include "algo/assembler/sw/Cigar.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "readdata/reads/Read.h"
#include "readdata/bam/ReadFileHeader.h"
#include "algo/assembler/haplotype/ReadSequenceList.h"

namespace {

// Returns the value from toolinput::failLine, so a parser reports a bad input line and stops in
// one return statement; main passes that value on as the exit status.
int fail(int lineNo, const std::string& line, const std::string& what) {
    return toolinput::failLine("hap_dump", lineNo, line, what);
}

using toolinput::parseInt;

// One finished VCF line with the keys that place it. Records are gathered in input order while
// haplotypes are read and are written only after sorting, so the text is built in advance and
// never parsed again.
struct VcfRecord {
    size_t window;
    long pos;
    int hap;
    int order;
    std::string text;
};

// The index is an event type as a number, and the table order must match the numbering of the
// event types. There is no range check, so t has to lie in 0 to 3.
const char* typeName(int t) {
    static const char* names[] = {"SUB", "INS", "DEL", "CLIP"};
    return names[t];
}

// One reference window and its reference haplotype.
struct Window {
    // The haplotype in ref points at the characters of bases and contig in the same object. Moving
    // or copying a filled Window would leave those pointers aimed at the old strings.
    std::string contig, bases;
    long start = 0;
    Haplotype ref;
};

// Reads windows and haplotypes line by line, prints the events at once, and keeps VCF records back
// until the input ends. Returns 2 for a bad option and 1 when the VCF cannot be written.
int runEvents(int argc, char** argv) {
    int merge = 0;
    bool check = true, withScore = false;
    const char* vcfPath = nullptr;
    for (int i = 0; i < argc; ++i) {
        long v;
        // The number is parsed inside the condition, so --merge with a missing or malformed value
        // falls through to the bad argument branch instead of running with 0.
        if (!strcmp(argv[i], "--merge") && i + 1 < argc && parseInt(argv[i + 1], v)) {
            merge = int(v);
            ++i;
        } else if (!strcmp(argv[i], "--no-base-check")) {
            check = false;
        } else if (!strcmp(argv[i], "--score")) {
            withScore = true;
        } else if (!strcmp(argv[i], "--vcf") && i + 1 < argc) {
            vcfPath = argv[++i];
        } else {
            fprintf(stderr, "hap_dump: bad argument %s\n", argv[i]);
            return 2;
        }
    }
    std::deque<Window> windows;     // stable addresses: haplotypes point into them
    std::deque<std::string> store;  // bases of the haplotypes
    std::vector<VcfRecord> records;
    std::string line;
    int lineNo = 0, hapNo = 0;
    while (std::getline(std::cin, line)) {
        ++lineNo;
        std::istringstream in(line);
        std::string kind;
        // Blank lines and lines starting with # are skipped after the line counter has moved, so
        // error messages still give the true position in the input.
        if (!(in >> kind) || kind[0] == '#') continue;
        if (kind == "ref") {
            Window w;
            std::string start;
            if (!(in >> w.contig >> start >> w.bases) || !parseInt(start, w.start) || w.start < 0)
                return fail(lineNo, line, "expected ref <contig> <start> <bases>");
            // Contig names must be unique, because each window later writes its own ##contig
            // header line and its records are told apart by contig name.
            for (const Window& o : windows)
                if (o.contig == w.contig) return fail(lineNo, line, "contig of an earlier window");
            windows.push_back(std::move(w));
            // The pointers are taken from the stored element, not from w. A short string keeps its
            // characters inside the object, so an address taken before the move would not be the
            // address of the stored text.
            Window& n = windows.back();
            n.ref.bases = n.bases.data();
            n.ref.length = n.bases.size();
            n.ref.loc = {int32_t(n.start), int32_t(n.start + long(n.bases.size())), n.contig.c_str()};
            n.ref.isRef = true;
            // The reference aligns to itself as a single match run: a window of 50 bases gets 50M.
            n.ref.cigar.add(uint32_t(n.bases.size()), CigarOperator::M);
            continue;
        }
        if (kind != "hap") return fail(lineNo, line, "unknown line kind");
        if (windows.empty()) return fail(lineNo, line, "haplotype before the ref line");
        const Window& w = windows.back();
        std::string bases, s0, s1, cigarText, scoreText;
        long start, stop;
        if (!(in >> bases >> s0 >> s1 >> cigarText) || !parseInt(s0, start) || !parseInt(s1, stop))
            return fail(lineNo, line, "expected hap <bases> <start> <stop> <cigar|*> [score]");
        // The span is half-open and may be empty. A window starting at 100 with 50 bases accepts
        // 100 to 150 but refuses a stop of 151. This keeps the pointer offset and the substr call
        // further down inside the window.
        if (start < w.start || stop < start || stop > w.start + long(w.bases.size()))
            return fail(lineNo, line, "span outside the reference window");
        // Words are split at white space, so an empty haplotype cannot be typed as such; "-"
        // stands for it.
        if (bases == "-") bases.clear();
        store.push_back(bases);
        Haplotype h;
        h.bases = store.back().data();
        h.length = store.back().size();
        h.loc = {int32_t(start), int32_t(stop), w.contig.c_str()};
        // The score is optional: without the word h.score keeps its default, and text that is not
        // a number gives 0.
        if (in >> scoreText) h.score = strtod(scoreText.c_str(), nullptr);
        if (cigarText == "*") {
            // Coordinates are turned into an offset in the window: with a window start of 100, a
            // span of 110 to 130 passes the 20 bases from index 10.
            if (!CigarUtils::alignAltToRef(w.bases.data() + (start - w.start), size_t(stop - start),
                                           h.bases, h.length, h.cigar)) {
                // The number is used up even when no alignment exists, so HAP values keep matching
                // the order of the hap lines.
                printf("hap %d: no end-to-end alignment\n", hapNo++);
                continue;
            }
        } else {
            h.cigar = Cigar(cigarText);
            if (h.cigar.empty() && !cigarText.empty()) return fail(lineNo, line, "bad CIGAR");
        }
        // Applies to computed and given CIGARs alike. The event walk steps through the window and
        // the haplotype by the CIGAR lengths, so both totals must agree before it starts.
        if (h.cigar.getReferenceLength() != stop - start || h.cigar.getReadLength() != long(h.length))
            return fail(lineNo, line, "CIGAR " + h.cigar.toString() + " does not fit the span and bases");
        // Looks at inner elements only, since a clip is allowed as the first or last one. Writing
        // i + 1 < size() rather than i < size() - 1 avoids unsigned wraparound when the CIGAR is
        // empty.
        for (size_t i = 1; i + 1 < h.cigar.size(); ++i)
            if (Cigar::getOp(h.cigar[i]) == CigarOperator::S)
                return fail(lineNo, line, "soft clip inside the CIGAR");
        h.printEvents(stdout, w.ref, withScore);
        putchar('\n');
        std::vector<Event> events;
        if (check)
            h.getEvents(w.ref, events, merge);
        else
            h.getEventsWithoutBaseCheck(w.ref, events, merge);
        // Counts the events of this haplotype that become records; soft clips leave the loop
        // before it is raised. It settles the order of records at the same position.
        int order = 0;
        for (const Event& e : events) {
            printf("event %s %d %d %d %d %s\n", typeName(e.type), e.loc.start, e.loc.stop, e.offset,
                   e.length, e.bases().c_str());
            if (e.type == Event::SOFT_CLIP) continue;
            // REF is cut from the window by the event's 0-based half-open span: with a window
            // start of 100, an event at 103 to 105 takes two bases from index 3.
            const std::string refAllele =
                w.bases.substr(size_t(e.loc.start - w.start), size_t(e.loc.stop - e.loc.start));
            // The sort key keeps the 0-based start while the text carries the 1-based VCF
            // position, so an event starting at 103 is written with POS 104.
            records.push_back({windows.size() - 1, long(e.loc.start), hapNo, order++,
                               w.contig + "\t" + std::to_string(e.loc.start + 1) + "\t.\t" + refAllele +
                                   "\t" + e.bases() + "\t.\t.\tHAP=" + std::to_string(hapNo) +
                                   ";ET=" + typeName(e.type)});
        }
        ++hapNo;
    }
    if (vcfPath) {
        // The window index comes first so that records follow the order of the ##contig lines,
        // whatever the contig names are. Within a window the order is position, then haplotype
        // number, then order in the walk.
        std::stable_sort(records.begin(), records.end(), [](const VcfRecord& a, const VcfRecord& b) {
            if (a.window != b.window) return a.window < b.window;
            return a.pos != b.pos ? a.pos < b.pos : a.hap != b.hap ? a.hap < b.hap : a.order < b.order;
        });
        // Opened only after the whole input was accepted, so a bad input line returns earlier and
        // leaves an existing file at this path untouched.
        FILE* f = fopen(vcfPath, "w");
        if (!f) {
            fprintf(stderr, "hap_dump: cannot write %s: %s\n", vcfPath, strerror(errno));
            return 1;
        }
        fputs("##fileformat=VCFv4.2\n", f);
        for (const Window& w : windows) fprintf(f, "##contig=<ID=%s>\n", w.contig.c_str());
        fputs("##INFO=<ID=HAP,Number=1,Type=Integer,Description=\"Haplotype number\">\n"
              "##INFO=<ID=ET,Number=1,Type=String,Description=\"Event type\">\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n",
              f);
        for (const VcfRecord& r : records) fprintf(f, "%s\n", r.text.c_str());
        // Output is buffered, so a write error such as a full disk may show up only when the file
        // is closed.
        if (fclose(f) != 0) {
            fprintf(stderr, "hap_dump: cannot write %s: %s\n", vcfPath, strerror(errno));
            return 1;
        }
    }
    return 0;
}

// Fills one ReadSequenceList from the input and prints its entries and totals at the end. Lines of
// kind cdf are answered as they are met.
int runReadSeq(int argc, char** argv) {
    long minLength, minQual;
    // The argument count is tested first, so argv[0] and argv[1] are read only when they exist.
    // The quality limit must fit in 0 to 255 because it is narrowed to uint8_t.
    if (argc != 2 || !parseInt(argv[0], minLength) || !parseInt(argv[1], minQual) || minQual < 0 ||
        minQual > 255) {
        fprintf(stderr, "hap_dump: readseq <minLength> <minBaseQuality>\n");
        return 2;
    }
    GRAPH::ReadSequenceList list{int32_t(minLength), uint8_t(minQual)};
    // Stable storage for everything the list points at.
    std::deque<std::string> text;
    // Adding at the end of a deque does not move its elements, so pointers taken from earlier ones
    // stay valid; a vector would move them as it grows.
    std::deque<std::vector<uint8_t>> quals;
    std::deque<Read> reads;
    std::deque<ReadGroup> groups;
    std::map<std::string, ReadGroup*> groupOf;
    std::string line;
    int lineNo = 0;
    while (std::getline(std::cin, line)) {
        ++lineNo;
        std::istringstream in(line);
        std::string kind;
        if (!(in >> kind) || kind[0] == '#') continue;
        if (kind == "ref" || kind == "hap") {
            std::string bases;
            if (!(in >> bases)) return fail(lineNo, line, "expected " + kind + " <bases>");
            // The list is given a pointer to this stored copy, as the local string ends with the
            // loop pass.
            text.push_back(bases);
            const int n = int(bases.size());
            if (kind == "ref")
                list.add("ref", GRAPH::UNNAMED_SAMPLE, text.back().c_str(), 0, n, 1, true, 0, n);
            else
                list.add("activeAllele", GRAPH::UNNAMED_SAMPLE, text.back().c_str(), 0, n, 1000, false,
                         0, n);
        } else if (kind == "read") {
            std::string name, sample, bases, q, f[4];
            long v[4];
            if (!(in >> name >> sample >> bases >> q >> f[0] >> f[1] >> f[2] >> f[3]))
                return fail(lineNo, line, "expected read <name> <sample> <bases> <quals> <pos> <end> "
                                          "<alignedStart> <alignedEnd>");
            for (int i = 0; i < 4; ++i)
                if (!parseInt(f[i], v[i])) return fail(lineNo, line, "bad number " + f[i]);
            // Read has one length for both arrays, so each base needs its quality.
            if (q.size() != bases.size()) return fail(lineNo, line, "bases and qualities differ in length");
            // The window is half-open and may be empty: for 10 bases, 0 10 is the whole read, 10
            // 10 is accepted and 0 11 is refused. The aligned start and end are only checked to be
            // numbers.
            if (v[0] < 0 || v[0] > v[1] || v[1] > long(bases.size()))
                return fail(lineNo, line, "window outside the read");
            std::vector<uint8_t> qv;
            if (!toolinput::parsePhred33(q, qv)) return fail(lineNo, line, "bad quality character");
            quals.push_back(qv);
            text.push_back(name);
            // Taken before the bases are pushed, because text.back() then refers to the bases. The
            // push does not disturb this pointer.
            const char* qname = text.back().c_str();
            text.push_back(bases);
            reads.emplace_back();
            Read& r = reads.back();
            r.qname = qname;
            r.bases = reinterpret_cast<const uint8_t*>(text.back().c_str());
            r.quals = quals.back().data();
            r.len = int32_t(bases.size());
            if (sample != "-") {
                // A reference to the map slot, which is null for a new sample. Assigning through
                // it records the group, so later reads of the same sample share one ReadGroup.
                ReadGroup*& g = groupOf[sample];
                if (!g) {
                    text.push_back(sample);
                    groups.emplace_back();
                    g = &groups.back();
                    g->sample = text.back().c_str();
                }
                r.rg = g;
            }
            list.addReadWindow(r, int(v[0]), int(v[1]), r.quals, int(v[2]), int(v[3]));
        } else if (kind == "cdf") {
            std::string s;
            while (in >> s) {
                long n;
                // Negative lengths are refused because the cast to size_t would turn -1 into a
                // huge value.
                if (!parseInt(s, n) || n < 0) return fail(lineNo, line, "bad length " + s);
                // Asked while the input is still being read, so only sequences from earlier lines
                // are in the list at this point.
                printf("cdf %ld %.17g\n", n, list.lengthCdf(size_t(n)));
            }
        } else {
            return fail(lineNo, line, "unknown line kind");
        }
    }
    // A null sample is printed as "-", since passing null to %s is undefined.
    for (const auto& e : list.entries)
        printf("entry %s %s\n", e.sample ? e.sample : "-",
               GRAPH::ReadSequenceList::elementToString(e.sequence).c_str());
    printf("stats %d %lld %d\n", list.longest, static_cast<long long>(list.totalBases), list.count);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Each mode sees only its own arguments: "hap_dump events --merge 3" reaches runEvents with
    // argc 2 and "--merge" as argv[0].
    if (argc >= 2 && !strcmp(argv[1], "events")) return runEvents(argc - 2, argv + 2);
    if (argc >= 2 && !strcmp(argv[1], "readseq")) return runReadSeq(argc - 2, argv + 2);
    fprintf(stderr, "usage: hap_dump events|readseq ...\n");
    return 2;
}
