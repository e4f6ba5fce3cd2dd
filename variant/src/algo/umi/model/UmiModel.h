// Error models of UMI families: what the reads of one family show at one
// consensus column, turned into a likelihood for every true state of the
// tagged molecule (a base, or a signed indel length).
//
// A model holds the amplification transition matrix and precomputed emission
// tables, so scoring costs one lookup and `dim` multiplications per reading.
// Models are built once and are read-only afterwards: any number of threads
// may score with one model at once.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/math/AlignedDoubles.h"

namespace UMI_MODEL {

// One reading of a family member at one column. Base models: `base` 0..3 for
// A, C, G, T and `qual` the phred quality. Indel models: `base` is the signed
// indel length (0 none, negative deletion, positive insertion), `qual` unused.
struct bq_t {
    int8_t base;
    uint8_t qual;
};

// The readings of the two mates of a pair at one column.
struct bq_pair_t {
    bq_t first;
    bq_t second;
};

// x to the power n: exact products for n = 0..16, pow beyond and for n < 0.
double ipow(int n, double x);

using ::AlignedDoubles;
using ::allocAlignedDoubles;

class ErrorModel {
public:
    virtual ~ErrorModel();

    // Emission vector (`dim` values) of one reading, or null (no information).
    virtual const double* lookupOne(int a, int b) const = 0;
    // Emission vector of a pair reading, or null.
    virtual const double* lookupPair(int a1, int b1, int a2, int b2) const = 0;
    // Multiply the emissions of the readings into lik (`dim` linear values).
    virtual void applySingles(const std::vector<bq_t>& obs, double* lik) const;
    virtual void applyPairs(const std::vector<bq_pair_t>& obs, double* lik) const;
    // applySingles then applyPairs; a null list is skipped.
    virtual void applyModel(const std::vector<bq_t>* singles, const std::vector<bq_pair_t>* pairs,
                            double* lik) const;
    // The model's record of the model file (little-endian).
    virtual bool write(FILE* f) const = 0;
    virtual bool read(FILE* f) = 0;
    // out = trans_matrix x in (out must not alias in).
    virtual void applyModelOne(const double* in, double* out) const;
    // Replaces each of the n / dim blocks of v by applyModelOne of it.
    virtual void applyModelMany(double* v, int n) const;

    int dim = 0;
    AlignedDoubles trans_matrix;  // dim x dim, row-major: [true][amplified]
};

class BaseErrorModel : public ErrorModel {
public:
    BaseErrorModel() { dim = 4; }
    double err_rate = 1e-10;  // per-base amplification error rate
};

// Base substitution model: single cells include the sequencing error of the
// reading's quality; pair cells score two reads of one amplified base.
class SimpleBaseErrorModelWithLookupTable : public BaseErrorModel {
public:
    static constexpr int kSingleCells = 256 * 4;
    static constexpr int kPairCells = 256 * 256 * 4 * 4;

    const double* lookupOne(int a, int b) const override;
    const double* lookupPair(int a1, int b1, int a2, int b2) const override;
    bool write(FILE* f) const override;
    bool read(FILE* f) override;
    // A rate a model file may hold: finite and in [0, 1).
    static bool validRate(double r) { return r >= 0.0 && r < 1.0; }
    // (Re)builds the matrix, the single table and, with withPairs, the pair
    // table (1,048,576 cells, 32 MiB). The pair table depends on the rate
    // only: models of one rate share one, kept while any of them lives.
    virtual void initLookupTable(int aux, bool withPairs, double errRate);

    int aux_param = 0;
    int cell_size = 4;
    bool has_pair_table = false;
    // Single cells [qual][base].
    AlignedDoubles table_buf;
    // Pair cells [q1][q2][b1][b2]; the index is computed rather than kept as
    // a table of pointers.
    std::shared_ptr<const double> pair_table;
    const double* single_lookup[256][4] = {};
};

// The pair cells of rate errRate, shared by every model of that rate.
std::shared_ptr<const double> sharedPairTable(double errRate);

// Indel model: state s is the signed length s - max_len, clamped at both ends.
class IndelErrorModel : public ErrorModel {
public:
    const double* lookupOne(int sign, int len) const override;
    const double* lookupPair(int sign1, int len1, int sign2, int len2) const override;
    void applySingles(const std::vector<bq_t>& obs, double* lik) const override;
    void applyPairs(const std::vector<bq_pair_t>& obs, double* lik) const override;
    bool write(FILE* f) const override;
    bool read(FILE* f) override;
    // Reuses a transformed block when the next block's input is equal.
    void applyModelMany(double* v, int n) const override;

    // ins = {rate, ext}, del = {rate, ext}; prior null or dim weights.
    // Throws InvalidArgument for a negative maxLen.
    virtual void initTransMatrix(const double ins[2], const double del[2], int maxLen, const double* prior);
    virtual double stateProb(int sign, int len) const;
    virtual const double* stateProbs() const;
    virtual double stateLogProb(int sign, int len) const;
    virtual const double* stateLogProbs() const;
    // out[s] = state_prob[s]^n.
    virtual void stateProbPowers(int n, double* out) const;

    // The state of a signed length, clamped to [0, dim - 1].
    int stateOf(int d) const {
        int s = max_len + d;
        return s < 0 ? 0 : (s > dim - 1 ? dim - 1 : s);
    }

    int max_len = 0;
    double seq_ins_rate = 0, seq_ins_ext = 0, seq_del_rate = 0, seq_del_ext = 0;
    double ins_rate = 0, ins_ext = 0, del_rate = 0, del_ext = 0;
    double log_ins_rate = 0, log_ins_ext = 0, log_del_rate = 0, log_del_ext = 0;
    // dim^2 single rows, then dim^3 pair cells [s][t]; rows and cells are
    // reached by index arithmetic.
    AlignedDoubles lookup_buf;
    AlignedDoubles state_prob;              // relative to no indel
    std::unique_ptr<double[]> state_log_prob;
    std::unique_ptr<double[]> prior;        // may be null

protected:
    // A(i, j) of geometric insertion/deletion steps with the given parameters.
    static double indelStep(int i, int j, double p0, double insRate, double insExt, double delRate, double delExt);
};

// The models of one trained model set and the table choosing one by read
// class (row: 0 fragment, 1 first of pair, 2 second) and family size (column
// c serves families of c + 2 reads).
class ErrorModelGroup {
public:
    // groupSize beyond the row uses its last column; a null entry falls back
    // to the nearest smaller family size.
    static const ErrorModel* getErrorModel(const std::vector<std::vector<const ErrorModel*>>& modelTable,
                                           int groupSize, int readflag);

    // The group section of a model file: rows, columns, and per cell a
    // presence flag and the model's record.
    bool save(FILE* f) const;
    // Reads the section for models of the class `name` names; cells with
    // equal base rates share one model. False for a short or invalid section.
    bool load(FILE* f);

    std::string name;
    std::vector<std::unique_ptr<ErrorModel>> models;
    std::vector<std::vector<const ErrorModel*>> modelTable;  // points into models
};

// Little-endian record fields of the model files.
bool writeInt32(FILE* f, int32_t v);
bool writeDouble(FILE* f, double v);
bool readInt32(FILE* f, int32_t& v);
bool readDouble(FILE* f, double& v);
// Bytes between the stream's position and the end of its file; 0 when unknown.
int64_t bytesLeft(FILE* f);

}  // namespace UMI_MODEL
