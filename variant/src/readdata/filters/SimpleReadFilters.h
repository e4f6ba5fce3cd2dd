// Read filters deciding from one property of a read: mapping quality,
// length, aligned length under soft clips, a tag value, a name hash.
#pragma once

#include <cstdint>
#include <string>

#include "readdata/reads/ReadFilter.h"

// min_map_qual <= MAPQ <= max_map_qual.
class MapQualFilter : public ReadFilter {
public:
    explicit MapQualFilter(const std::string& name) : ReadFilter(name) {}
    Read* apply(Read* read) override;
    bool setOptions(const char* args) override;
    std::unique_ptr<ReadTransform> clone(FAHandle* reference) const override {
        return std::make_unique<MapQualFilter>(*this);
    }
    static void printUsage(const char* name);

    uint32_t minMapQual = 0;
    uint32_t maxMapQual = 255;
};

// min_read_len <= number of bases <= max_read_len.
class ReadLengthFilter : public ReadFilter {
public:
    explicit ReadLengthFilter(const std::string& name) : ReadFilter(name) {}
    Read* apply(Read* read) override;
    bool setOptions(const char* args) override;
    std::unique_ptr<ReadTransform> clone(FAHandle* reference) const override {
        return std::make_unique<ReadLengthFilter>(*this);
    }
    static void printUsage(const char* name);

    uint32_t minReadLen = 0;
    uint32_t maxReadLen = 4294967295u;
};

// Drops soft-clipped reads whose aligned part is shorter than min_align_len.
class OverclippingFilter : public ReadFilter {
public:
    explicit OverclippingFilter(const std::string& name) : ReadFilter(name) {}
    Read* apply(Read* read) override;
    bool setOptions(const char* args) override;
    std::unique_ptr<ReadTransform> clone(FAHandle* reference) const override {
        return std::make_unique<OverclippingFilter>(*this);
    }
    static void printUsage(const char* name);

    int32_t minAlignLen = 30;
    bool countBothEnds = true;
};

// [-|+]TAG:TYPE:VALUE: passes reads whose tag prints as the given TAG:TYPE:VALUE
// (or, with '-', reads that do not).
class ReadTagFilter : public ReadFilter {
public:
    explicit ReadTagFilter(const std::string& name) : ReadFilter(name) {}
    Read* apply(Read* read) override;
    bool setOptions(const char* args) override;
    std::unique_ptr<ReadTransform> clone(FAHandle* reference) const override {
        return std::make_unique<ReadTagFilter>(*this);
    }
    static void printUsage(const char* name);

    std::string spec;
    bool exclude = false;

private:
    std::string buffer;  // formatting room, spec length + 1
};

// Keeps the reads whose name hash falls in buckets [L-1, M) of N, so every
// record of one template passes or drops together.
class DownSampleFilter : public ReadFilter {
public:
    explicit DownSampleFilter(const std::string& name) : ReadFilter(name) {}
    Read* apply(Read* read) override;
    bool setOptions(const char* args) override;
    std::unique_ptr<ReadTransform> clone(FAHandle* reference) const override {
        return std::make_unique<DownSampleFilter>(*this);
    }
    static void printUsage(const char* name);

    uint32_t n = 2;
    uint32_t m = 1;
    uint32_t firstBucket = 0;
    int32_t seed = 0;
    std::string rgid;
};
