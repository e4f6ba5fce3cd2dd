// A RefSeq-style transcript table (16 TAB-separated columns): the coding
// transcripts of each contig and their genes, for crediting coverage
// intervals to the genes whose exons they overlap.
#pragma once

#include <map>
#include <string>
#include <vector>

class FAHandle;

class GeneList {
public:
    struct Gene;
    struct Transcript {
        std::string contig;
        int start = 0;  // 0-based
        int end = 0;    // exclusive
        int codingStart = 0;
        int codingEnd = 0;
        int exonCount = 0;
        std::vector<int> exonStarts;
        std::vector<int> exonEnds;  // exclusive
        Gene* gene = nullptr;

        // Some exon overlaps [from, to).
        bool overlaps(int from, int to) const;
    };
    struct Gene {
        std::string name;
        int index = -1;
        std::vector<const Transcript*> transcripts;
    };

    GeneList() = default;
    GeneList(const GeneList&) = delete;
    GeneList& operator=(const GeneList&) = delete;

    // false after printing why to standard error. With the reference, a
    // transcript ending past its contig is refused naming the line, and
    // transcripts on contigs it lacks are counted in one warning (such
    // tables list alternate contigs a primary assembly has not). A
    // transcript of no base is refused.
    bool load(const std::string& path, const FAHandle* reference = nullptr);

    // The transcripts of contig with an exon overlapping [from, to), in file order.
    std::vector<const Transcript*> findTranscripts(const std::string& contig, int from, int to) const;
    // Their gene indexes; a gene is listed once per transcript with multiple.
    std::vector<int> findGenes(const std::string& contig, int from, int to, bool multiple) const;

    size_t geneCount() const { return genesByIndex.size(); }
    const Gene& gene(size_t index) const { return *genesByIndex[index]; }
    size_t transcriptCount() const { return transcripts; }
    size_t exonCount() const { return exons; }

private:
    std::map<std::string, std::vector<Transcript>> byContig;
    std::map<std::string, Gene> genesByName;
    std::vector<Gene*> genesByIndex;
    size_t transcripts = 0;
    size_t exons = 0;
};

// Comma-separated base-10 integers, each read whole; one trailing comma
// ends the list. False at a piece that is no number.
bool parseIntList(const std::string& text, std::vector<int>& out);
