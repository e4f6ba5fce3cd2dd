// Accumulators that combine the raw annotation values of several gVCF
// records into one value per key. The allele-specific ones also parse and
// print the annotators' own raw values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "algo/annotator/Annotator.h"

// Median of single numbers; the default accumulator of a key nobody knows.
class MedianRawData : public Annotator::RawData {
public:
    explicit MedianRawData(const char* k) : RawData(k) {}
    static std::unique_ptr<Annotator::RawData> create(const char* key);
    void reset() override;
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) override;
    bool format(std::string& outKey, std::string& value) override;

    int isInt = -1;  // -1 nothing yet, 1 every value integral, 0 not
    std::vector<double> values;
};

// Sum of single numbers.
class SumRawData : public Annotator::RawData {
public:
    explicit SumRawData(const char* k) : RawData(k) {}
    void reset() override;
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) override;
    bool format(std::string& outKey, std::string& value) override;

    int isInt = -1;
    double total = 0;
};

// Root mean square from "sum of squares,count" pairs.
template <class T>
class RMSRawData : public Annotator::RawData {
public:
    explicit RMSRawData(const char* k) : RawData(k) {}
    void reset() override { sum = 0; count = 0; }
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) override;
    bool format(std::string& outKey, std::string& value) override;

    T sum = 0;
    T count = 0;
};

// Per-allele groups of dim numbers, "|" between groups, "," within.
template <class T>
class ASSumRawData : public Annotator::RawData {
public:
    // Integer sums are kept in 64 bits so that many records cannot overflow.
    typedef typename std::conditional<std::is_integral<T>::value, int64_t, double>::type Value;
    ASSumRawData(const char* k, int d) : RawData(k), dim(d) {}
    void reset() override { values.clear(); }
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) override;
    bool format(std::string& outKey, std::string& value) override;

    int dim;
    std::vector<Value> values;
};

// Per-allele histograms: "value,count" pairs, "|" between alleles.
template <class K, class V>
class ASKVRawData : public Annotator::RawData {
public:
    explicit ASKVRawData(const char* k) : RawData(k) {}
    void reset() override { perAllele.clear(); }
    bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) override;
    bool format(std::string& outKey, std::string& value) override;

    std::vector<std::map<K, int64_t>> perAllele;
};

extern template class RMSRawData<long>;
extern template class ASSumRawData<int>;
extern template class ASSumRawData<double>;
extern template class ASKVRawData<int, int>;

// Cuts [text, text + len) at every sep; a trailing sep leaves a final empty
// piece, an empty text has none. Pieces point into the text.
struct TextPiece {
    const char* p;
    size_t n;
};
void splitText(const char* text, size_t len, char sep, std::vector<TextPiece>& out);
