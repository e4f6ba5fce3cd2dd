// Primer trimming of amplicon reads. TrimPrimer keeps the panel's amplicon
// table (rows, a per-contig position index, the reference bases of every
// amplicon), finds the amplicon whose primers lie at a read's fragment ends,
// tags the read with the amplicon's id and neutralises the primer bases. The
// object the builder makes owns the table; its clones (one per walker) share
// it read-only and fold their match counts back into their source object.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct bam1_t;
class FAHandle;
class PrimerAligner;
class Read;
class ReadLite;

struct Amplicon {
    std::string contig;
    uint32_t pcrStart = 0;  // first base of the forward primer, 0-based
    uint32_t pcrEnd = 0;    // exclusive end of the reverse primer
    std::string column4, column5, column6;  // kept as read, never used
    uint32_t insertStart = 0;  // first base after the forward primer
    uint32_t insertEnd = 0;    // first base of the reverse primer
    std::string bases;         // reference of [pcrStart, pcrEnd)
    int id = 0;                // row number in file order, from 0
};

// An amplicon whose insert was moved by aligning a primer into a soft clip.
struct PrimerPlacement {
    const Amplicon* amplicon = nullptr;
    uint32_t insertStart = 0;
    uint32_t insertEnd = 0;
    int startDistance = 0;
    int endDistance = 0;
};

// Match counts of one object; a clone adds its own into its source's.
struct AmpliconStats {
    enum { TOTAL, MATCH_START, MATCH_END, MATCH_BOTH };
    std::vector<std::array<int64_t, 4>> rows;  // by amplicon id
    int64_t unmatched = 0;
    int64_t skipped = 0;
    std::map<std::pair<int, int>, int64_t> crossMatches;
};

class TrimPrimer {
public:
    enum Clip { CLIP_UNSET = -1, CLIP_LOW_BQ = 0, CLIP_SOFT = 1, CLIP_HARD = 2 };
    // Sides of the amplicon whose primers are trimmed.
    enum Side { SIDE_START = 1, SIDE_END = 2, SIDE_BOTH = 3 };

    // Rows of one contig under their PCR start and again under their PCR end.
    typedef std::multimap<uint32_t, const Amplicon*> ContigIndex;
    // Table, index and alignment settings: written by init on the owner, then
    // read-only and shared by every clone.
    struct Panel {
        std::vector<Amplicon> rows;
        std::map<std::string, ContigIndex> index;
        std::vector<std::string> contigs;  // reference contigs by index
        std::unique_ptr<PrimerAligner> aligner;
        ~Panel();
    };

    // The outcome of matching one read.
    struct Match {
        const Amplicon* amplicon = nullptr;  // null: unmatched
        int sides = 0;
    };

    explicit TrimPrimer(const std::string& name);
    // A clone adds its counts into its source's; the owner reports them if
    // finish was not called (printing, never ending the process).
    virtual ~TrimPrimer();
    TrimPrimer(const TrimPrimer&) = delete;
    TrimPrimer& operator=(const TrimPrimer&) = delete;

    // A copy for another thread; it must be destroyed before this object.
    virtual std::unique_ptr<TrimPrimer> clone() const;
    virtual bool setOptions(const char* args);
    // Loads the table, checks its contigs against the reference and fetches
    // every amplicon's bases. Once, on the owner, before any clone.
    virtual bool init(FAHandle* reference);
    // Owner only, after every clone is gone: prints the statistics and
    // writes the metrics file. False when the metrics file failed.
    bool finish();

    bool loadAmpliconTable(const std::string& path);

    // Window searches on one contig; none found gives null.
    const Amplicon* searchBothEnds(const char* contig, uint32_t start, uint32_t end, const ReadLite& view);
    const Amplicon* searchStart(const char* contig, uint32_t position) { return searchOneEnd(contig, position, true); }
    const Amplicon* searchEnd(const char* contig, uint32_t position) { return searchOneEnd(contig, position, false); }
    // Aligns the primer of the amplicon's side that lies beyond align_tol into
    // the read's soft clip on that side; true with out filled when placed.
    bool placePrimer(const ReadLite& view, const Amplicon& amplicon, PrimerPlacement& out) const;

    // Finds the read's amplicon and counts the outcome.
    Match match(const ReadLite& view);
    // Tags a record with the amplicon and masks (cut false) or cuts its
    // primer bases; clip is the cut kind (1 soft, 2 hard). view is the
    // matched read, whose CIGAR the record carries.
    void trimMatched(bam1_t* record, const ReadLite& view, const Match& m, bool cut, int clip) const;
    // The read form: a new read for a matched read, the read itself for an
    // unmatched read that stays, null to drop it.
    Read* trimRead(Read* read);
    // The raw form: matches and trims the record in place; null to drop it.
    bam1_t* trimRecord(bam1_t* record);

    const Panel& panel() const { return *panel_; }

    std::string name;
    std::string ampliconTable;
    std::string metrics;
    std::string ampliconTag = "ZA";
    int trimBaseQual = 0;
    int alignTol = 5;
    int matchMode = 1;
    int trimMode = 1;
    int discardUnmatched = -1;
    int advancedMatch = 1;
    int clip = CLIP_UNSET;
    int calcStat = 1;

private:
    TrimPrimer(const TrimPrimer& source, bool);
    const ContigIndex* lookup(const char* contig);
    // The row whose PCR start (or end) lies nearest to position, within align_tol.
    const Amplicon* searchOneEnd(const char* contig, uint32_t position, bool pcrStartSide);
    // Single-end matching; counts what it finds, not the unmatched outcome.
    const Amplicon* matchUnpairedSingle(const ReadLite& view, int& sides);
    const Amplicon* matchPairedSingle(const ReadLite& view, bool otherSide, int& sides);
    void countSides(const Amplicon* chosen, int column, const Amplicon* first, const Amplicon* second);

    bool isClone_ = false;
    bool initialized_ = false;
    bool finished_ = false;
    std::shared_ptr<Panel> panel_;
    AmpliconStats stats_;
    AmpliconStats* sourceStats_ = nullptr;  // the object this was cloned from

    std::string cachedContig_;
    const ContigIndex* cachedIndex_ = nullptr;
    bool cacheValid_ = false;

    PrimerPlacement chosen_;              // set when a placement decided the match
    bam1_t* scratch_;                     // the read form's record, reused per read
};

// Environment switch "dbg_amplicon_sw": non-zero prints every placement.
extern const int dbg_amplicon_sw;
