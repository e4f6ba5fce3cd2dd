// The feature-graph assembler: per reference position of a region, the
// alleles the reads show there (features); positions where reads disagree are
// linked through the reads spanning several of them (scaffolds), merged into
// consistent combinations (colours), and each colour becomes a haplotype.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/assembler/haplotype/AssemblyResultSet.h"
#include "algo/assembler/haplotype/Haplotype.h"
#include "readdata/genome/Locus.h"
#include "readdata/reads/ReadClip.h"

struct FeatureGraphSettings {
    int minReadLength = 10;
    int minMapQual = 20;
    int minBaseQual = 15;
    int minDepth = 0;
    int minIndelSupport = 2;
    double minIndelRatio = 0.01;
    int minSnpSupport = 2;
    double minSnpRatio = 0.01;
    int minScaffoldSupport = 0;
    int maxHaplotypes = 128;
    bool realignHaplotypes = true;
    bool extendSoftClip = false;
    int extendSoftClipThresh = 0;
};

struct LocusFeature {
    std::string bases;  // one base; inserted bases then one base; empty for a deleted base
    int count = 0;
};

struct LocusFeatureSet {
    Locus locus = 0;
    char refBase = 'N';
    int depth = 0;
    std::vector<LocusFeature> features;  // in order of first appearance
    std::map<std::string, int> index;

    // Adds n to the feature's count (appending it when new); depth grows by one.
    int addFeature(const std::string& bases, int n);
};

// Clip sequences: longer first, equal lengths bytewise.
struct LongerFirst {
    bool operator()(const std::string& a, const std::string& b) const {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    }
};

struct LocusSoftClip {
    std::map<std::string, std::vector<const Read*>, LongerFirst> leading;   // reversed, read outward
    std::map<std::string, std::vector<const Read*>, LongerFirst> trailing;  // forward
};

struct SoftClipGroup {
    std::string clip;                 // as stored (leading ones reversed)
    std::vector<const Read*> reads;   // sorted by address
    std::vector<std::pair<Locus, std::string>> features;  // empty when the alignment was not used
};

struct LocusSoftClipInfo {
    std::vector<SoftClipGroup> leading, trailing;
};

typedef std::vector<int> FeatureSetScaffold;

// Scaffold order: the first differing entry decides; -1 sorts after every index.
struct ScaffoldLess {
    bool operator()(const FeatureSetScaffold& a, const FeatureSetScaffold& b) const;
};
typedef std::map<FeatureSetScaffold, int, ScaffoldLess> ScaffoldCounts;

struct ScaffoldGraph_Vertex {
    struct {
        FeatureSetScaffold scaffold;
        int support = 0;
    } vertexInfo;
    int first = 0;  // first multi position covered
    int end = 0;    // one past the last covered
};

struct ScaffoldWithScore {
    FeatureSetScaffold scaffold;
    double score = 0;
};

// Whether the clip takes part: long enough, well mapped, mate not on another
// contig, and reaching into [refStart, refStop).
bool useFeatureClip(const ReadClip& clip, Locus refStart, Locus refStop, const FeatureGraphSettings& s);

void buildLocusFeatures(Locus refStart, Locus refStop, const std::vector<ReadClip>& clips, const char* refBases,
                        std::vector<LocusFeatureSet>& sets, std::vector<LocusSoftClip>& softClips,
                        const FeatureGraphSettings& s);
void handleSoftClips(Locus refStart, Locus refStop, const char* refBases, const std::vector<LocusSoftClip>& softClips,
                     std::vector<LocusFeatureSet>& sets, std::vector<LocusSoftClipInfo>& infos,
                     int extendSoftClipThresh);
void splitFeatureSets(const std::vector<LocusFeatureSet>& sets, std::vector<LocusFeatureSet>& multi,
                      std::vector<LocusFeatureSet>& single, const FeatureGraphSettings& s);
void buildScaffolds(Locus refStart, Locus refStop, const std::vector<ReadClip>& clips,
                    const std::vector<LocusFeatureSet>& multi, const std::vector<LocusSoftClipInfo>& infos,
                    ScaffoldCounts& counts, const FeatureGraphSettings& s);
void setScaffoldFeature(const std::vector<LocusFeatureSet>& multi, FeatureSetScaffold& scaffold, Locus locus,
                        const std::string& allele, size_t& cursor);
void colorScaffolds(const std::vector<LocusFeatureSet>& multi, const std::vector<ScaffoldGraph_Vertex>& vertices,
                    int maxHaplotypes, std::vector<ScaffoldWithScore>& colors);
std::unique_ptr<Haplotype> createHaplotype(const std::vector<LocusFeatureSet>& multi,
                                           const FeatureSetScaffold& scaffold,
                                           const std::vector<LocusFeatureSet>& single, const GenomeLoc& region,
                                           const char* refBases, bool realign);
std::string scaffoldToString(const std::vector<LocusFeatureSet>& multi, const FeatureSetScaffold& scaffold);

class FeatureGraphAssembler {
public:
    // Counters of checkRegion: all, without variation, too many features,
    // scaffold conflict, passed.
    struct Tally {
        int64_t counts[5] = {0, 0, 0, 0, 0};
    };

    FeatureGraphAssembler(const FeatureGraphSettings* settings, int traceFlags)
        : settings_(settings), traceFlags_(traceFlags) {}
    virtual ~FeatureGraphAssembler() = default;

    // Adds the region's candidate haplotypes to result; ref gives the region,
    // its contig and its bases.
    void assemble(const Haplotype& ref, const std::vector<ReadClip>& clips, AssemblyResultSet& result);

    // Whether the region looks diploid; tallies regions, bases and depth.
    void checkRegion(const Haplotype& ref, const std::vector<ReadClip>& clips, Tally& regions, Tally& bases,
                     Tally& depth, std::vector<GenomeLoc>& failed);

private:
    bool tracing() const { return traceFlags_ & 4; }

    const FeatureGraphSettings* settings_;
    int traceFlags_;
};
