// Test tool for the active-region trimmer, reading one case from standard
// input:
//   ref <contig> <start> <bases>        the reference haplotype (start 0-based)
//   hap <start> <cigar> <bases> [score] a candidate haplotype against it
//   given <start> <cigar> <bases>       a haplotype that only contributes its
//                                       events (merge distance 0) as given events
//   active <start> <stop>               the caller's active region
//   set <indelPadding> <snpPadding> <repeatPadding> <maxExtension>
//       <keepUnpaddedSpan> <avoidCuttingIndels> <widenByDeletions>
//   trim plain <maxRegionExtension> | trim repeat
// After each trim: "active <start> <stop>", "extended <start> <stop>" (0-based;
// -1 -1 when the trimmer left them unset), "trimmed <printEvents line>" per
// output haplotype, and the trimmer's trace.
#include <cstdio>
#include <deque>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ToolInput.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "algo/assembler/haplotype/Trimmer.h"

namespace {

// Returns failLine's value so that a caller can write `return fail(...)`; the first bad line
// therefore ends the run, and later lines are not read.
int fail(int lineNo, const std::string& line, const std::string& what) {
    return toolinput::failLine("trim_dump", lineNo, line, what);
}

using toolinput::parseInt;

int run() {
    // Haplotypes and locations keep raw pointers into these strings. A deque does not move its
    // elements on push_back, so each c_str() stays valid; in a vector, growth could move short
    // strings and leave the pointers dangling.
    std::deque<std::string> text;
    std::unique_ptr<Haplotype> ref;
    std::deque<Haplotype> haps, givenHaps;
    GenomeLoc active{-1, -1, nullptr};
    // The settings, the haplotypes and the active region last across lines. A trim clears none of
    // them, so a second trim works on everything read so far.
    Trimmer trimmer;
    std::string line;
    int lineNo = 0;
    std::string kind;
    std::vector<std::string> args;
    while (toolinput::nextWords(std::cin, lineNo, line, kind, args)) {
        std::vector<long> num(args.size());
        // Parses args[from] up to but not including args[to] into the same slots of num, so
        // numbers(1, 2) reads args[1] alone. An index past the last word counts as a failure.
        auto numbers = [&](size_t from, size_t to) {
            for (size_t i = from; i < to; ++i)
                if (i >= args.size() || !parseInt(args[i], num[i])) return false;
            return true;
        };
        if (kind == "ref") {
            // numbers must run before num[1] is read, as the slot holds 0 until then. A second ref
            // is refused because earlier haplotypes were checked against the first one and point
            // to its contig name.
            if (args.size() != 3 || !numbers(1, 2) || num[1] < 0 || ref)
                return fail(lineNo, line, "expected one ref <contig> <start> <bases>");
            text.push_back(args[0]);
            const char* contig = text.back().c_str();
            text.push_back(args[2]);
            ref = std::make_unique<Haplotype>();
            ref->bases = text.back().c_str();
            ref->length = text.back().size();
            // The stop is exclusive: start 100 with 50 bases gives 100 to 150.
            ref->loc = GenomeLoc{int32_t(num[1]), int32_t(num[1] + long(ref->length)), contig};
            ref->isRef = true;
            ref->cigar.add(uint32_t(ref->length), CigarOperator::M);
            // The active line carries only two numbers, so the contig name is filled in here.
            active.contigName = contig;
            continue;
        }
        if (!ref) return fail(lineNo, line, "the ref line must come first");
        if (kind == "hap" || kind == "given") {
            // A hap line has three or four words, a given line exactly three. The score goes
            // through parseInt like the coordinates.
            if (args.size() < 3 || args.size() > (kind == "hap" ? 4u : 3u) || !numbers(0, 1) ||
                (args.size() == 4 && !numbers(3, 4)))
                return fail(lineNo, line, "expected " + kind + " <start> <cigar> <bases>" + (kind == "hap" ? " [score]" : ""));
            Cigar cigar(args[1]);
            // The CIGAR must use up exactly the bases given: 5M2D3M needs 8 bases, although it
            // covers 10 reference positions.
            if (cigar.empty() || size_t(cigar.getReadLength()) != args[2].size())
                return fail(lineNo, line, "the CIGAR does not match the bases");
            // Deletions count towards the stop and insertions do not: from start 100, 5M2D3M stops
            // at 110 and 5M2I3M at 108. A stop equal to the reference's own stop is accepted.
            const long stop = num[0] + cigar.getReferenceLength();
            if (num[0] < ref->loc.start || stop > ref->loc.stop)
                return fail(lineNo, line, "the haplotype leaves the reference");
            text.push_back(args[2]);
            std::deque<Haplotype>& into = kind == "hap" ? haps : givenHaps;
            into.emplace_back();
            Haplotype& h = into.back();
            h.bases = text.back().c_str();
            h.length = text.back().size();
            h.loc = GenomeLoc{int32_t(num[0]), int32_t(stop), ref->loc.contigName};
            h.cigar = cigar;
            h.score = args.size() == 4 ? double(num[3]) : 0.0;
        } else if (kind == "active") {
            if (args.size() != 2 || !numbers(0, 2) || num[0] > num[1])
                return fail(lineNo, line, "expected active <start> <stop>");
            active.start = int32_t(num[0]);
            active.stop = int32_t(num[1]);
        } else if (kind == "set") {
            if (args.size() != 7 || !numbers(0, 7)) return fail(lineNo, line, "expected set and seven numbers");
            trimmer.indelPadding = int(num[0]);
            trimmer.snpPadding = int(num[1]);
            trimmer.repeatPadding = int(num[2]);
            trimmer.maxExtension = int(num[3]);
            // For the three switches, 0 means off and any other number means on.
            trimmer.keepUnpaddedSpan = num[4] != 0;
            trimmer.avoidCuttingIndels = num[5] != 0;
            trimmer.widenByDeletions = num[6] != 0;
        } else if (kind == "trim") {
            const bool plain = !args.empty() && args[0] == "plain";
            // Accepts plain with exactly one number, or repeat alone. The numbers call also fills
            // num[1], which the plain trim reads below.
            if (!(plain && args.size() == 2 && numbers(1, 2)) && !(args.size() == 1 && args[0] == "repeat"))
                return fail(lineNo, line, "expected trim plain <maxRegionExtension> or trim repeat");
            // The start is -1 until an active line sets it, so a trim that comes too early stops
            // here.
            if (active.start < 0) return fail(lineNo, line, "no active region");
            std::vector<const Haplotype*> candidates;
            for (const Haplotype& h : haps) candidates.push_back(&h);
            std::vector<Event> given;
            for (const Haplotype& h : givenHaps) h.getEvents(*ref, given, 0);
            // Fresh for each trim, so a location the trimmer leaves alone prints as -1 -1 and not
            // as the result of an earlier trim.
            GenomeLoc a{-1, -1, nullptr}, e{-1, -1, nullptr};
            std::vector<std::unique_ptr<Haplotype>> out;
            // Pushes out the results of earlier trims, so that they are not lost in the buffer if
            // the trimmer aborts.
            fflush(stdout);
            // The trimmer gets stdout for its trace, so what it writes there comes before the
            // result lines printed below.
            if (plain)
                trimmer.trimHaplotypes(active, int(num[1]), *ref, candidates, given, a, e, out, stdout);
            else
                trimmer.trimHaplotypesRepeatAware(active, *ref, candidates, given, a, e, out, stdout);
            printf("active %d %d\nextended %d %d\n", a.start, a.stop, e.start, e.stop);
            for (const auto& h : out) {
                fputs("trimmed ", stdout);
                h->printEvents(stdout, *ref, true);
                fputc('\n', stdout);
            }
        } else {
            return fail(lineNo, line, "unknown line kind");
        }
    }
    return 0;
}

}  // namespace

int main() { return run(); }
