// Gene assignment: every mapped read gets a text tag GN with the gene_name of
// the one gene of a GTF annotation its aligned bases overlap most, else a
// label of the genomic bin around it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/reads/ReadFilter.h"

class IOHandle;

struct GeneRecord {
    std::string geneId;
    std::string geneType;
    std::string geneName;
};

// The indexed annotation: built once at init, then read by every walker.
struct GeneIndex {
    struct Key {
        int32_t contig;
        uint32_t start;  // 0-based, inclusive
        uint32_t end;    // exclusive
        bool operator<(const Key& o) const {
            if (contig != o.contig) return contig < o.contig;
            if (start != o.start) return start < o.start;
            return end < o.end;
        }
    };
    std::vector<std::string> contigNames;  // reference contigs, by read contig id
    std::vector<int32_t> maxLength;        // longest interval per contig
    std::map<Key, const GeneRecord*> intervals;
    std::vector<std::unique_ptr<GeneRecord>> genes;  // in order of creation
};

class AssignGene {
public:
    explicit AssignGene(const std::string& name) : name(name) {}
    AssignGene(const AssignGene&) = delete;
    AssignGene& operator=(const AssignGene&) = delete;
    virtual ~AssignGene() {}

    // A walker's copy: same options, the same annotation (shared, read-only).
    virtual std::unique_ptr<AssignGene> clone() const;
    virtual bool setOptions(const char* args);
    // Loads the GTF against the reference's contigs.
    virtual bool init(FAHandle* reference);
    // The read tagged in place, or a tagged copy (owned by the caller) when
    // the read belongs to a cache or is not backed by a record. Never null.
    virtual Read* apply(Read* read);
    // Tags one record.
    virtual void apply(bam1_t* record);

    // The GN value for an alignment ending at end (exclusive), into label_.
    const std::string& geneTag(int32_t contig, int32_t pos, uint32_t end, uint8_t mapq, const uint32_t* cigar,
                               int ncigar, const char* readName);

    std::string name;
    bool shared = false;
    std::string gtfPath;
    std::string featureType = "gene";
    int32_t minMapq = 60;
    int32_t splitOnN = 0;
    int32_t binWidth = 1000;
    int32_t debug = 0;
    std::shared_ptr<const GeneIndex> index;

private:
    bool loadGtf(IOHandle* in, const std::string& referencePath, const std::map<std::string, int>& contigIds,
                 GeneIndex& out);
    void lookup(int32_t contig, uint32_t bs, uint32_t be);
    void binLabel(int32_t contig, uint32_t start, uint32_t end);

    // per-read scratch
    std::vector<std::pair<const GeneRecord*, int64_t>> sums_;
    std::string label_;
};

// The read-filter face of AssignGene.
class AssignGeneReadTransform : public ReadFilter {
public:
    explicit AssignGeneReadTransform(const std::string& name);
    AssignGeneReadTransform(const std::string& name, std::unique_ptr<AssignGene> engine);
    Read* apply(Read* read) override { return engine->apply(read); }
    bool setOptions(const char* args) override {
        const bool ok = engine->setOptions(args);
        if (!engine->gtfPath.empty()) inputFiles.push_back(engine->gtfPath);
        return ok;
    }
    bool init(ReadFileHeader* header, FAHandle* reference, thread_coop* pool) override {
        return engine->init(reference);
    }
    int extraSize(const ReadGroup* readGroup, const bam1_t* record) override { return 64; }
    std::unique_ptr<ReadTransform> clone(FAHandle* reference) const override;
    static void printUsage(const char* name);

    std::unique_ptr<AssignGene> engine;
};
