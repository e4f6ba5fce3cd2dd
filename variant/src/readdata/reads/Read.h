// The in-memory aligned read, its walk along the reference, and the read
// backed by a private copy of a BAM record.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "readdata/bam/BamRecord.h"
#include "readdata/genome/Locus.h"

class ReadGroup;
class ReadClip;

// Position in a CIGAR for the offset mappings: the next word, the reference
// locus at its start and the read offset at its start.
struct CigarCursor {
    int index = 0;
    Locus refpos = 0;
    int readoff = 0;
    CigarCursor() = default;
    explicit CigarCursor(Locus pos) : refpos(pos) {}
};

// Read offset aligned to reference locus target, advancing the cursor.
int cigarRefToReadOffset(const uint32_t* cigar, int n, CigarCursor& cursor, Locus target,
                         bool stopBeforeInsertion);
// Reference locus of read offset target, advancing the cursor.
Locus cigarReadToRefLocus(const uint32_t* cigar, int n, CigarCursor& cursor, int target,
                          bool stopBeforeDeletion);

class Read {
public:
    // Alignment event types; bit values so that a set of them is a mask.
    enum : uint32_t {
        SNP = 1,
        INS = 2,
        DEL = 4,
        SCL = 16,
        OTHER = 0x80000000u,
    };

    // Walk state and current event of beginAlign/nextAlign.
    struct AlignEvent {
        Locus sloc;
        Locus eloc;
        Locus wstart;
        Locus wend;
        int32_t soff;
        int32_t eoff;
        int32_t op;
        int32_t index;
        uint32_t mask;
        uint32_t type;
        uint32_t prevType;
        uint32_t nextType;
        uint32_t cutStart;
        uint32_t cutEnd;
    };

    Read() = default;
    Read(const Read&) = default;
    Read& operator=(const Read&) = default;
    virtual ~Read() {}

    virtual const uint8_t* getBases() const { return bases; }
    virtual const uint8_t* getQuals() const { return quals; }
    // A read stored without qualities (QUAL "*", 0xFF bytes) reads as
    // quality 0 throughout, so its absent quality passes no threshold;
    // hasQualities tells such a read apart where qualities are counted.
    bool hasQualities() const { return !isAbsentQualities(quals); }
    // The qualities of a record as reads hold them.
    static const uint8_t* qualsOf(const bam1_t* b);
    static bool isAbsentQualities(const uint8_t* q);
    virtual const char* getBIQuals() const { return nullptr; }
    virtual const char* getBDQuals() const { return nullptr; }
    // Writes the read as a BAM record without tags (the base form). Throws
    // InvalidArgument for a name too long for the record.
    virtual void toBam(bam1_t* out) const;
    // Points the fields into b (which must outlive their use); input and rg
    // are kept.
    virtual void fromBam(bam1_t* b);

    int getLength() const { return len; }
    Locus getAlignmentStart() const { return pos; }
    Locus getAlignmentEnd() const { return end; }

    // Extended flag bits above the 16 SAM bits.
    uint32_t combinedFlag() const { return (uint32_t(extFlags) << 16) | flag; }

    // Order of reads at equal position: strand, name, flag, MAPQ, mate
    // contig, mate position, insert size.
    int compare(const Read& other) const;

    Locus unclippedStart() const;
    Locus unclippedEnd() const;
    void getSoftClips(int& lead, int& trail) const;
    void getHardClips(int& lead, int& trail) const;
    void countClippedQualBases(int& lead, int& trail, uint8_t minQual) const;
    std::string getCigarString() const { return cigarToString(ncigar, cigar); }
    static std::string cigarToString(int n, const uint32_t* words);
    const char* getContigName() const;
    const char* getMateContigName() const;
    std::string flagString() const;

    // The alignment walk over [start, end) reporting the event types of mask.
    void beginAlign(AlignEvent& ev, Locus start, Locus end, int mask) const;
    bool nextAlign(AlignEvent& ev) const;
    // Read offsets [soff, eoff) aligned to [start, end); false when none.
    bool getAlignment(Locus start, Locus end, int& soff, int& eoff) const;
    // Appends the reference positions under the read's D operations that lie
    // in [start, end).
    void getDeletedLoci(Locus start, Locus end, std::vector<Locus>& out) const;
    // Marks the read bases near an indel, sized to the read length: for each
    // I (mark 2) or D (mark 1) operation, with o the summed length of every
    // CIGAR operation before it, bases [o - 5, o + 6) within the read that
    // carry no mark yet (operations in CIGAR order, first mark wins).
    void markIndelNeighbourhood(std::vector<uint8_t>& marks) const;

    // Clips of the read (ReadClip.h).
    bool getClip(Locus start, Locus end, ReadClip& out) const;
    bool getTrimmedClip(Locus start, Locus end, uint8_t minQual, ReadClip& out, int flags) const;
    bool getClipForLocus(Locus start, Locus end, Locus locus, int length, uint8_t minQual,
                         ReadClip& out) const;
    uint8_t clipGetQual(const ReadClip& clip, int offset) const;

    int32_t input = 0;  // index of the input file
    const char* qname = nullptr;
    const uint8_t* bases = nullptr;
    const uint8_t* quals = nullptr;
    int32_t len = 0;
    uint8_t mapq = 0;
    uint8_t extFlags = 0;
    uint16_t flag = 0;
    int32_t tid = -1;
    Locus pos = 0;
    Locus end = 0;  // exclusive alignment end
    int32_t mtid = -1;
    int32_t mpos = -1;
    int32_t isize = 0;
    const uint32_t* cigar = nullptr;
    int32_t ncigar = 0;
    ReadGroup* rg = nullptr;
    // Entry number given by the read cache that holds the read (from 1; 0 for
    // reads no cache has taken). Unlike the address, it is never reused, so
    // per-read memos can key on it.
    uint64_t serial = 0;

    // Extended flags of a record, completed with the read-group and contig
    // checks (bit 1 when rg is null or the alignment passes the end of contig
    // tid of the merged contig list).
    static uint8_t extendedFlags(const bam1_t* b, const ReadGroup* rg, int32_t tid, Locus end);
};

// A read backed by its own copy of a BAM record. The copy's buffer holds the
// record data, the spare room the filters asked for, and the decoded bases.
class BAMRead : public Read {
public:
    BAMRead(const bam1_t* record, ReadGroup* rg, int extra);
    BAMRead(const BAMRead&) = delete;
    BAMRead& operator=(const BAMRead&) = delete;
    ~BAMRead() override;

    const uint8_t* getBases() const override;
    const char* getBIQuals() const override;
    const char* getBDQuals() const override;
    // The stored record with the read's current core fields and without PG.
    void toBam(bam1_t* out) const override;

    // Sets a tag in the read's own record, replacing one of that name. The
    // tags never reach into the decoded bases at the end of the buffer: when
    // the spare room is too small the buffer grows, the name, CIGAR and
    // quality pointers follow it and the bases are decoded anew on next use.
    // The cached BI/BD positions are forgotten. value may point into this
    // record. 0, or -1 without memory.
    int setTag(const char tag[2], char type, int length, const void* value);

    bam1_t bam;
    mutable int32_t biOffset = 0;  // 0 unknown, -1 absent, else offset of the value
    mutable int32_t bdOffset = 0;

private:
    const char* tagQuals(const char tag[2], int32_t& offset) const;
};

// The read a transform may change in place: the read itself when it is a
// BAMRead that no cache holds yet (serial 0, the shared cache's own chain),
// else a new BAMRead copy owned by the caller, so other views of a cache never
// see the change. The copy keeps the read's fields (translated contig indexes,
// input index) and at least extra bytes of spare room.
BAMRead* writableBAMRead(Read* read, int extra);
// Sets one or two text tags (tag2 null: one) on writableBAMRead(read) and
// returns it. Throws std::bad_alloc without memory.
BAMRead* setTextTags(Read* read, const char tag1[2], const std::string& value1, const char* tag2 = nullptr,
                     const std::string* value2 = nullptr);
