/*
 * Wraps the primer trimming engine for two kinds of input and, for raw BAM records, mends the pair
 * information that trimming upsets. Both wrappers own one engine and hand it the options, the
 * setup, the per-read work and the final report; a clone gets an engine cloned from its source's.
 * For a whole template, the records are trimmed first, then the two primaries are reconciled, and
 * the other records copy their mate fields last. The order matters, as each step reads positions
 * and CIGARs that the step before it settled.
 */
#include "readdata/filters/TrimPrimerTransform.h"

#include <cstdio>
#include <cstring>

#include "readdata/bam/BamRecord.h"
#include "base/ErrorFormat.h"
#include "base/Exception.h"
#include "readdata/reads/Read.h"
#include "readdata/filters/FilterOptions.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "readdata/filters/TrimPrimer.h"

TrimPrimerReadTransform::TrimPrimerReadTransform(const std::string& name)
    : ReadFilter(name), engine_(new TrimPrimer(name)) {}

TrimPrimerReadTransform::TrimPrimerReadTransform(const std::string& name, std::unique_ptr<TrimPrimer> engine)
    : ReadFilter(name), engine_(std::move(engine)) {}

TrimPrimerReadTransform::~TrimPrimerReadTransform() = default;

Read* TrimPrimerReadTransform::apply(Read* read) { return engine_->trimRead(read); }

bool TrimPrimerReadTransform::setOptions(const char* args) {
    const bool ok = engine_->setOptions(args);
    // The engine's file names come from the options, so they are listed after parsing, and also
    // when parsing reports a failure.
    if (!engine_->ampliconTable.empty()) inputFiles.push_back(engine_->ampliconTable);
    if (!engine_->metrics.empty()) outputFiles.push_back(engine_->metrics);
    return ok;
}

bool TrimPrimerReadTransform::init(ReadFileHeader*, FAHandle* reference, thread_coop*) {
    return engine_->init(reference);
}

std::unique_ptr<ReadTransform> TrimPrimerReadTransform::clone(FAHandle*) const {
    return std::make_unique<TrimPrimerReadTransform>(name, engine_->clone());
}

bool TrimPrimerReadTransform::finish() { return engine_->finish(); }

void TrimPrimerReadTransform::printUsage(const char* name) {
    fprintf(stderr, "%s option:\n", name);
    fprintf(stderr, "\n  --read_filter %s,amplicon_table=STRING,trim_base_qual=INT,align_tol=INT\n", name);
    fprintf(stderr, "\n");
}

TrimPrimerRawReadTransform::TrimPrimerRawReadTransform(const std::string& name, std::unique_ptr<TrimPrimer> engine)
    : RawReadFilter(name), engine_(std::move(engine)) {}

TrimPrimerRawReadTransform::~TrimPrimerRawReadTransform() = default;

bam1_t* TrimPrimerRawReadTransform::apply(bam1_t* record, int) { return engine_->trimRecord(record); }

bool TrimPrimerRawReadTransform::setOptions(const char* args) { return engine_->setOptions(args); }

bool TrimPrimerRawReadTransform::init(FAHandle* reference) { return engine_->init(reference); }

std::unique_ptr<RawReadFilter> TrimPrimerRawReadTransform::clone() const {
    return std::make_unique<TrimPrimerRawReadTransform>(name, engine_->clone());
}

bool TrimPrimerRawReadTransform::finish() { return engine_->finish(); }

void createTrimPrimerAndFixmate(TrimPrimerAndFixmate& out, FAHandle* reference, const char* options) {
    const char* name = "TrimPrimerAndFixmate";
    out.reset(new TrimPrimerRawReadTransform(name, std::make_unique<TrimPrimer>(name)));
    if (!out->setOptions(options)) throw RuntimeError(formatError(ERR_FMT("Failed to create TrimPrimerAndFixmate\n")));
    if (!out->init(reference)) throw RuntimeError(formatError(ERR_FMT("Failed to initialize TrimPrimerAndFixmate\n")));
}

TrimPrimerAndFixmate cloneTrimPrimerAndFixmate(const TrimPrimerAndFixmate& transform) {
    // Neither setOptions nor init runs on the copy, so its settings have to come with the cloned
    // engine.
    return std::make_unique<TrimPrimerRawReadTransform>(transform->name, transform->engine().clone());
}

namespace {

// An unmapped mate takes its mapped partner's place.
void placeUnmappedMate(bam1_t* unmapped, const bam1_t* mapped) {
    bam1_core_t& c = unmapped->core;
    // Acts only for an unmapped record with a mapped partner, so calling it both ways round moves
    // at most one of the two.
    if (!(c.flag & BAM_FUNMAP) || (mapped->core.flag & BAM_FUNMAP)) return;
    if (c.refID == mapped->core.refID && c.pos == mapped->core.pos) return;
    c.refID = mapped->core.refID;
    c.pos = mapped->core.pos;
    // The bin and the cached end depend on the position and are renewed with it. The read counts
    // as one base long: position 1000 ends at 1001.
    c.bin = uint16_t(bam_reg2bin(c.pos, int64_t(c.pos) + 1));
    unmapped->cached_end = c.pos + 1;
}

// x's MC tag follows y's CIGAR; an absent tag is not added.
void fixMateCigar(bam1_t* x, const bam1_t* y) {
    uint8_t* mc = bam1_aux_find(x, "MC");
    if (!mc) return;
    // An unmapped mate has no alignment to quote, so the tag goes.
    if (y->core.flag & BAM_FUNMAP) {
        bam1_aux_erase(x, mc);
        return;
    }
    const std::string text = Read::cigarToString(y->core.n_cigar_op, bam1_cigar(y));
    const char* old = aux_string_value(mc);
    if (old && text == old) return;
    // The length counts the closing NUL: "100M" is stored as 5 bytes.
    if (bam1_aux_set(x, "MC", 'Z', int(text.size() + 1), reinterpret_cast<const uint8_t*>(text.c_str())) < 0)
        throw std::bad_alloc();
}

}  // namespace

int trimPrimerAndFixmate(TrimPrimerAndFixmate& transform, bam1_t* records[], int count, int dropped[]) {
    int kept = 0;
    for (int i = 0; i < count; ++i) {
        dropped[i] = transform->apply(records[i], 0) ? 0 : 1;
        kept += 1 - dropped[i];
    }
    if (count < 2) return kept;
    bam1_t* r1 = nullptr;
    bam1_t* r2 = nullptr;
    for (int i = 0; i < count; ++i) {
        const uint16_t f = records[i]->core.flag;
        // Secondary and supplementary records can carry the same READ1 and READ2 bits as a primary
        // and must not be taken for it. A dropped primary still counts, since it stays in the
        // array.
        if (f & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) continue;
        if (f & BAM_FREAD1) r1 = records[i];
        else if (f & BAM_FREAD2) r2 = records[i];
    }
    if (!r1 || !r2) return kept;
    // Placement comes before the mate positions are copied, or the mapped read would point at the
    // unmapped one's former place.
    placeUnmappedMate(r1, r2);
    placeUnmappedMate(r2, r1);
    bam1_core_t& c1 = r1->core;
    bam1_core_t& c2 = r2->core;
    c1.next_refID = c2.refID;
    c1.next_pos = c2.pos;
    c2.next_refID = c1.refID;
    c2.next_pos = c1.pos;
    auto copyBit = [](uint16_t& to, uint16_t toBit, uint16_t from, uint16_t fromBit) {
        // Clears the bit as well as setting it, so that a stale mate flag does not survive.
        to = uint16_t((from & fromBit) ? (to | toBit) : (to & ~toBit));
    };
    const uint16_t f1 = c1.flag, f2 = c2.flag;
    copyBit(c1.flag, BAM_FMUNMAP, f2, BAM_FUNMAP);
    copyBit(c2.flag, BAM_FMUNMAP, f1, BAM_FUNMAP);
    copyBit(c1.flag, BAM_FMREVERSE, f2, BAM_FREVERSE);
    copyBit(c2.flag, BAM_FMREVERSE, f1, BAM_FREVERSE);
    // Worked out after trimming and placement; the two primaries get opposite signs, such as 350
    // and -350.
    const int32_t t = bam1_insert_size(r1, r2);
    c1.tlen = t;
    c2.tlen = -t;
    fixMateCigar(r1, r2);
    fixMateCigar(r2, r1);
    for (int i = 0; i < count; ++i) {
        bam1_t* b = records[i];
        const uint16_t f = b->core.flag;
        if (!(f & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY))) continue;
        // A non-primary record takes the mate fields of the primary from its own end of the pair,
        // so this loop has to follow the repair above. Its flags and MC tag stay as they are.
        const bam1_t* from = (f & BAM_FREAD1) ? r1 : (f & BAM_FREAD2) ? r2 : nullptr;
        if (!from) continue;
        b->core.next_refID = from->core.next_refID;
        b->core.next_pos = from->core.next_pos;
        b->core.tlen = from->core.tlen;
    }
    return kept;
}

namespace {
TemplateReadFilterBuilder<TrimPrimerReadTransform> trimPrimerReadTransformBuilder("TrimPrimerReadTransform",
                                                                                  "__INTERNAL__", readFilterParamsOf("TrimPrimerReadTransform"));
}  // namespace
