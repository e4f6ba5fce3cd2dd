// Haplotypes of a small genome window from the reads over it: by clustering
// the reads on the alleles they carry, or by local assembly with a genotype
// choice among the assembled candidates. Each haplotype has its CIGAR against
// the window's reference and a quality per base.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "algo/assembler/sw/Cigar.h"
#include "algo/assembler/FeatureGraphAssembler.h"
#include "algo/assembler/MultiKmerAssembler.h"
#include "readdata/genome/Interval.h"
#include "readdata/genome/Locus.h"

class Read;
class ReadClip;

class HapUtil {
public:
    struct Param {
        int32_t softclip_margin = 10;
        double min_af = 0.13;
        int32_t hap_mode = 0;
        int32_t large_indel_len = 100;
        int32_t kmer_size = 20;
        int32_t reserved0 = 0;  // carried for the stage algos; not read here
        double kmer_missing_rate = 0.0001;
        int32_t assemble_mode = 0;
        int32_t reserved1 = 2;  // carried for the stage algos; not read here
        int32_t prune_factor = 2;
        int32_t pad_min_span = 1000;
        int32_t pad_max = 5;
        int32_t mk_max_init_hapcnt = 100;
        int32_t mk_max_hapcnt = 16;
        int32_t mk_avg_bq = 30;
        int32_t min_base_qual = 6;
        MultiKmerParam mk_param;
        FeatureGraphSettings fg_param = defaultFeatureGraphSettings(6);
        std::string phmm_param;        // carried, not read
        int32_t pcr_indel_model = 3;  // carried, not read
        double max_errors_for_read = 5.0;
        double max_error_rate_per_base = 0.02;
        double log10_qual_per_base = -4.0;
        double log10_mismap_rate = -4.5;
        int32_t ins_qual_cap = 30;
        int32_t del_qual_cap = 30;
        int32_t ploidy = 2;
        int32_t debug = 0;

        static FeatureGraphSettings defaultFeatureGraphSettings(int minBaseQual);
    };

    struct Hap {
        std::string seq;
        Locus start = 0;
        Cigar cigar;                 // reference length = the window's length
        std::vector<uint8_t> quals;  // one per base of seq
    };

    struct SimpleHap {
        std::string seq;
        Cigar cigar;
    };

    // Throws InvalidArgument, naming who, for settings no haplotype
    // operation can run with (assemble_mode not 0 or 1, ploidy below 1).
    static void checkParam(const Param& p, const char* who);

    // ext_ref holds the bases of itv. The reads overlapping itv are read,
    // not changed. The cluster path replaces haps, the reference-only path
    // appends to it.
    static void calc_hap(const Interval& itv, const std::vector<unsigned char>& ext_ref, std::list<Read*>& reads,
                         std::vector<Hap>& haps, const Param& p);
    static void calc_hap(const Interval& itv, const std::vector<unsigned char>& ext_ref, std::list<Read*>& reads,
                         std::vector<SimpleHap>& haps, const Param& p);

    // Per position of [sloc, eloc): the read's allele (one base; a base and
    // the inserted bases after it; empty for a deletion or no coverage) and
    // its quality.
    static void getAlleleSeq(const Read* r, Locus sloc, Locus eloc, std::vector<std::string>& alleles,
                             std::vector<signed char>& quals);
    // Appends the haplotype the per-position alleles spell.
    static void getHapFromAllele(const std::vector<std::string>& alleles, const std::vector<unsigned char>& allele_quals,
                                 std::string& hapseq, Cigar& cigar, std::vector<unsigned char>& quals);

    // Appends the assembled haplotypes of the window to haps, then keeps
    // those of the best genotype. Throws InvalidArgument for bad settings.
    static void calc_hap_by_assemble(const Interval& itv, const std::vector<unsigned char>& ext_ref,
                                     std::list<Read*>& reads, std::vector<Hap>& haps, const Param& p);
    // log10 likelihood of the clip given the haplotype, from a Smith-Waterman
    // penalty over base, insertion and deletion qualities.
    static double calc_likelihood_by_sw(const Hap& hap, const ReadClip& clip, const Param& p);
    // matrix[i * haps + j]: clip i against haplotype j, floored per clip; the
    // first entry of a clip no haplotype explains becomes NaN.
    static void calc_likelihood_matrix(const Interval& itv, const std::vector<Hap>& haps,
                                       const std::vector<ReadClip>& clips, const Param& p,
                                       std::vector<double>& matrix);
    // Keeps the haplotypes of the best genotype of p.ploidy (2 or more
    // haplotypes only). Throws InvalidArgument for a ploidy below 1.
    static void selectHapsByGL(size_t nClips, const std::vector<double>& matrix, const Param& p,
                               std::vector<Hap>& haps);
};

// At most 50 clips over any position once there are more than 50, the
// clips spanning the whole window preferred; exposed for the tests.
void downSampleWindowClips(const Interval& itv, std::vector<ReadClip>& clips);
