// The ROdoriro filters that weigh a call against the somatic clustering
// model: contamination, germline, weak evidence, normal artifact and
// polymerase slippage, and the strand-bias filter that learns its own
// one-strand artifact model from the call set. Each gives one probability
// per ALT allele, or none when the record lacks what it reads.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/common/BrentOptimizer.h"
#include "algo/onco/filter/RODoriro.h"
#include "algo/onco/filter/SomaticClustering.h"

// The clustering model a filter reads: ROdoriro's shared model (borrowed;
// ROdoriro outlives its filters), or in a copy its own deep copy, so that
// learning engines never touch the shared one.
class ClusteringRef {
public:
    explicit ClusteringRef(SomaticClustering* shared) : model_(shared) {}
    ClusteringRef(const ClusteringRef& other);
    ClusteringRef& operator=(const ClusteringRef&) = delete;
    SomaticClustering* get() const { return model_; }

private:
    std::unique_ptr<SomaticClustering> own_;
    SomaticClustering* model_;
};

class ContaminationRODoriro : public Cloned<ContaminationRODoriro> {
public:
    ContaminationRODoriro(const std::map<std::string, std::string>& params, const RODoriroContext& ctx,
                          const std::string& id);
    void merge(const RODoriro& copy) override;
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>& ref,
                                Locus refStart) const override;
    double contamination() const { return contamination_; }

private:
    std::string tumor_;
    double contamination_ = 0;
    double log10Contamination_, log10HalfContamination_;
    ClusteringRef clustering_;
};

class GermlineRODoriro : public Cloned<GermlineRODoriro> {
public:
    struct Segment {
        std::string contig;
        uint32_t start;  // 0-based
        uint32_t end;
        double minor_allele_fraction;
        bool operator==(const Segment& o) const {
            return contig == o.contig && start == o.start && end == o.end &&
                   minor_allele_fraction == o.minor_allele_fraction;
        }
    };

    GermlineRODoriro(const std::map<std::string, std::string>& params, const RODoriroContext& ctx,
                     const std::string& id);
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>& ref,
                                Locus refStart) const override;
    void addHeaderLines(VCFHeader& header) const override;
    void annotateRecord(const VariantGetter& record, VariantContext& out, const std::vector<double>& probs,
                        double threshold) const override;
    const std::vector<Segment>& segments() const { return segments_; }

private:
    // The minor allele fraction of the first segment overlapping the record.
    double minorAlleleFraction(const VariantGetter& record) const;

    std::string tumor_;
    ClusteringRef clustering_;
    std::vector<Segment> segments_;
};

// Sample -> contamination of ContaminationModel's table; anything else (another
// head, a cut or short row, a fraction outside [0, 1], a sample twice) is
// refused naming the file.
std::map<std::string, double> readContaminationTable(const std::string& path);
// The segments of the tumor sample in file order.
// With contigs (the reference's), a segment on a contig the reference lacks
// or ending past its contig is refused naming the file, line and contig.
std::vector<GermlineRODoriro::Segment> readSegmentationTable(const std::string& path, const std::string& tumorSample,
                                                             const std::vector<Contig>* contigs = nullptr);

class TumorEvidenceRODoriro : public Cloned<TumorEvidenceRODoriro> {
public:
    TumorEvidenceRODoriro(const std::map<std::string, std::string>& params, const RODoriroContext& ctx,
                          const std::string& id);
    void merge(const RODoriro& copy) override;
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>& ref,
                                Locus refStart) const override;

private:
    std::string tumor_;
    ClusteringRef clustering_;
};

class NormalRODoriro : public Cloned<NormalRODoriro> {
public:
    NormalRODoriro(const std::map<std::string, std::string>& params, const RODoriroContext& ctx,
                   const std::string& id);
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>& ref,
                                Locus refStart) const override;

private:
    std::string tumor_, normal_;
    double pValue_;
    ClusteringRef clustering_;
};

class PolymeraseSlippageRODoriro : public Cloned<PolymeraseSlippageRODoriro> {
public:
    PolymeraseSlippageRODoriro(const std::map<std::string, std::string>& params, const RODoriroContext& ctx,
                               const std::string& id);
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>& ref,
                                Locus refStart) const override;
    void addHeaderLines(VCFHeader& header) const override;
    void annotateRecord(const VariantGetter& record, VariantContext& out, const std::vector<double>& probs,
                        double threshold) const override;

private:
    std::string tumor_;
    int minLength_;
    double rate_;
    ClusteringRef clustering_;
};

class StrandBiasRODoriro : public Cloned<StrandBiasRODoriro> {
public:
    // One ALT allele of one record: strand totals of the REF and the scored
    // ALTs, the allele's strand counts and the posteriors of its forward-only
    // and reverse-only hypotheses.
    struct VarRecord {
        uint64_t position = 0;
        int u = 0, t = 0, G = 0, H = 0;
        double pF = 0, pR = 0;
    };

    StrandBiasRODoriro(const std::map<std::string, std::string>& params, const RODoriroContext& ctx,
                       const std::string& id);
    std::vector<VarRecord> strandPosteriors(const VariantGetter& record) const;
    std::vector<double> predict(const VariantGetter& record, const std::vector<unsigned char>& ref,
                                Locus refStart) const override;
    void learn(const VariantGetter& record, const std::vector<double>& combined,
               const std::array<std::vector<double>, 3>& categoryMaxima, const Probabilities& all) override;
    void merge(const RODoriro& copy) override;
    void finishLearning() override;
    double alleleFractionLogLikelihood(const std::vector<const VarRecord*>& candidates, double mean,
                                       double alpha) const;

    double prior() const { return prior_; }
    double learnedAlpha() const { return alpha_; }
    double learnedBeta() const { return beta_; }

private:
    std::string tumor_;
    std::map<std::string, std::vector<VarRecord>> records_;
    // 0 both strands, 1-3 the strand without the ALT (substitution, short
    // and long indel), 4 the strand carrying the ALT (learned).
    std::vector<SomaticClustering::Cluster> components_;
    double prior_ = 0.001;
    double alpha_ = 1.0, beta_ = 20.0;
};
