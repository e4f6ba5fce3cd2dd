// Haplotype copies, text forms and the event walk along the Cigar.
#include "algo/assembler/haplotype/Haplotype.h"

#include <cassert>
#include <cstdint>
#include <cstring>

#include "algo/assembler/haplotype/BaseCode.h"
#include "algo/assembler/haplotype/ScaledScore.h"

// A deletion yields just its anchor base, since its length is 1; an event without haplotype, bases
// or length gives empty text.
std::string Event::bases() const {
    if (!haplotype || !haplotype->bases || length <= 0) return std::string();
    return std::string(haplotype->bases + offset, size_t(length));
}

Haplotype::Haplotype(const Haplotype& o)
    : bases(o.bases), length(o.length), loc(o.loc), isRef(o.isRef), score(o.score), cigar(o.cigar) {
    if (o.owned_) copyBases();
}

Haplotype& Haplotype::operator=(const Haplotype& o) {
    if (this == &o) return *this;
    // Copying first means a failed allocation leaves this object unchanged. Moving owned_ keeps
    // the buffer's address, so the bases taken from tmp stay valid; for a borrowed source owned_
    // becomes null and the old buffer is freed.
    Haplotype tmp(o);
    bases = tmp.bases;
    length = tmp.length;
    loc = tmp.loc;
    isRef = tmp.isRef;
    score = tmp.score;
    cigar.swap(tmp.cigar);
    owned_ = std::move(tmp.owned_);
    return *this;
}

void Haplotype::copyBases() {
    std::unique_ptr<char[]> copy(new char[length + 1]);
    if (length) memcpy(copy.get(), bases, length);
    copy[length] = '\0';
    // Replaced only after the copy, because bases may point into the old buffer that this
    // assignment frees.
    owned_ = std::move(copy);
    bases = owned_.get();
}

namespace {

bool allPlain(const char* p, int64_t n) {
    for (int64_t i = 0; i < n; ++i)
        if (!isPlainBase(p[i])) return false;
    return true;
}

}  // namespace

// Moves refPos and hapPos along the Cigar and appends events in that order. Both are indexes into
// the base arrays; emit adds S to get contig coordinates. The positions advance even where an
// event is left out, or later events would shift.
void Haplotype::walkEvents(const Haplotype& ref, std::vector<Event>& events, int mergeDistance,
                           bool checkBases) const {
    const int64_t S = ref.loc.start;
    const int64_t refLen = int64_t(ref.length), hapLen = int64_t(length);
    // A haplotype starting at 120 against a reference starting at 100 begins at index 20 of
    // ref.bases.
    int64_t refPos = int64_t(loc.start) - ref.loc.start;
    int64_t hapPos = 0;
    auto emit = [&](int32_t type, int64_t from, int64_t to, int64_t offset, int64_t len) {
        Event e;
        e.type = type;
        e.loc.start = int32_t(S + from);
        e.loc.stop = int32_t(S + to);
        e.loc.contigName = ref.loc.contigName;
        e.haplotype = this;
        e.offset = int32_t(offset);
        e.length = int32_t(len);
        events.push_back(e);
    };
    const size_t n = cigar.size();
    for (size_t iC = 0; iC < n; ++iC) {
        const uint32_t op = Cigar::getOp(cigar[iC]);
        const int64_t len = Cigar::getLength(cigar[iC]);
        switch (op) {
            case CigarOperator::I:
                // An insertion needs an anchor base on both sides of the walk.
                if (iC != 0 && iC != n - 1 && refPos >= 1 && hapPos >= 1) {
                    assert(refPos <= refLen && hapPos + len <= hapLen);
                    // With refPos and hapPos both 5, an insertion of 2 gives the span 4 to 5 and
                    // an allele of 3 bases from offset 4.
                    if (!checkBases ||
                        (isPlainBase(ref.bases[refPos - 1]) && allPlain(bases + hapPos, len)))
                        emit(Event::INSERTION, refPos - 1, refPos, hapPos - 1, len + 1);
                }
                hapPos += len;
                break;
            case CigarOperator::S: {
                assert(iC == 0 || iC == cigar.size() - 1);
                // A leading clip anchors on the base at refPos, the first aligned one; for a
                // trailing clip refPos is already past the alignment, so the anchor is one back.
                const int64_t delta = iC == 0 ? 0 : -1;
                assert(refPos + delta >= 0);
                // The allele is the clip and the aligned base next to it, which
                // must exist in the haplotype.
                const bool anchored = iC == 0 ? hapPos + len < hapLen : hapPos >= 1;
                if (anchored) {
                    assert(refPos + delta < refLen && hapPos + len <= hapLen);
                    if (!checkBases ||
                        (isPlainBase(ref.bases[refPos + delta]) && allPlain(bases + hapPos, len))) {
                        // A leading clip of 4 gives offset 0 and length 5, anchor last; a trailing
                        // clip of 4 at hapPos 96 gives offset 95 and length 5, anchor first.
                        if (iC == 0)
                            emit(Event::SOFT_CLIP, refPos, refPos + 1, hapPos, len + 1);
                        else
                            emit(Event::SOFT_CLIP, refPos - 1, refPos, hapPos - 1, len + 1);
                    }
                }
                hapPos += len;
                break;
            }
            case CigarOperator::D:
                // The anchor is the haplotype's base before the deletion.
                if (refPos >= 1 && hapPos >= 1) {
                    assert(refPos + len <= refLen && hapPos <= hapLen);
                    // Three bases deleted at refPos 5 give the span 4 to 8 and a one-base allele;
                    // the check covers the anchor and the deleted bases.
                    if (!checkBases || allPlain(ref.bases + refPos - 1, len + 1))
                        emit(Event::DELETION, refPos - 1, refPos + len, hapPos - 1, 1);
                }
                refPos += len;
                break;
            case CigarOperator::M:
            case CigarOperator::EQ:
            case CigarOperator::X: {
                assert(refPos >= 0 && refPos + len <= refLen && hapPos + len <= hapLen);
                const char* h = bases + hapPos;
                const char* r = ref.bases + refPos;
                // j1 is the first mismatch of the open stretch, or -1 when none is open; j2 is the
                // latest mismatch.
                int64_t j1 = -1, j2 = 0;
                // Reads refPos and hapPos by reference, so both must stay at the element's start
                // until the loop has ended.
                auto close = [&] {
                    emit(Event::SUBSTITUTION, refPos + j1, refPos + j2 + 1, hapPos + j1, j2 - j1 + 1);
                    j1 = -1;
                };
                for (int64_t j = 0; j < len; ++j) {
                    // With checks on, a difference that involves a non-plain base is treated as a
                    // match.
                    const bool mismatch =
                        h[j] != r[j] && (!checkBases || (isPlainBase(h[j]) && isPlainBase(r[j])));
                    if (mergeDistance < 1) {
                        if (mismatch) {
                            j1 = j2 = j;
                            close();
                        }
                        continue;
                    }
                    // With mergeDistance 2, mismatches at 3 and 5 become one event of length 3
                    // that includes the matching base at 4; with mismatches at 3 and 6, the first
                    // event closes at 5 and 6 opens another.
                    if (mismatch) {
                        if (j1 < 0) j1 = j;
                        j2 = j;
                        if (j == len - 1) close();
                    } else if (j1 >= 0 && (j - j2 == mergeDistance || j == len - 1)) {
                        close();
                    }
                }
                refPos += len;
                hapPos += len;
                break;
            }
            default:
                // Operators without an event of their own still move the positions they consume.
                if (CigarOperator::consumesReadBases(op)) hapPos += len;
                if (CigarOperator::consumesReferenceBases(op)) refPos += len;
        }
    }
}

void Haplotype::getEvents(const Haplotype& ref, std::vector<Event>& events, int mergeDistance) const {
    walkEvents(ref, events, mergeDistance, true);
}

void Haplotype::getEventsWithoutBaseCheck(const Haplotype& ref, std::vector<Event>& events,
                                          int mergeDistance) const {
    walkEvents(ref, events, mergeDistance, false);
}

std::string Haplotype::toString(bool withScore) const {
    std::string s = "bases=";
    if (bases) s.append(bases, length);
    char buf[1024];
    // loc.toString asserts a contig name, so loc.contigName must be set before a haplotype is
    // printed.
    snprintf(buf, sizeof buf, ",len=%zu,GenomeLoc=%s,isRef=%c,score=%d*.001,cigar=%s", length,
             loc.toString().c_str(), isRef ? 't' : 'f', withScore ? scaledScore(score, 1000) : 0,
             cigar.toString().c_str());
    return s + buf;
}

void Haplotype::printEvents(FILE* out, const Haplotype& ref, bool withScore) const {
    std::vector<Event> events;
    getEvents(ref, events, 0);
    std::string s = toString(withScore);
    s += ",events=EventMap{";
    for (const Event& e : events) {
        s += e.loc.toString();
        s += '/';
        s += e.bases();
        s += ',';
    }
    s += '}';
    fputs(s.c_str(), out);
}
