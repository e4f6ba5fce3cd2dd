// Arithmetic expressions over the fields of VCF records (model features such
// as "DP/AD<0>[1]"), compiled once against a header and evaluated per record,
// from the cached text or from a VariantGetter's record, optionally narrowed
// to a selection of ALT alleles. Missing data evaluates to NaN.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "readdata/vcf/VCFCache.h"

class VCFHeader;
class VariantContext;

class VariantExpression {
public:
    class Evaluator {
    public:
        // Clears out and appends one value per expression; alleles are the
        // selected ALT alleles, 1-based (none when nAlleles is 0).
        virtual bool evaluate(const VCFCache::Event& event, std::vector<double>& out,
                              const unsigned* alleles, size_t nAlleles) const = 0;
        virtual bool evaluate(const VariantContext& record, std::vector<double>& out,
                              const unsigned* alleles, size_t nAlleles) const = 0;
        virtual ~Evaluator() = default;
    };

    // Parses, compiles and checks every text against the header (which must
    // outlive this object); throws RuntimeError naming the text or field.
    VariantExpression(const VCFHeader* header, const std::vector<std::string>& texts);
    virtual ~VariantExpression();
    VariantExpression(const VariantExpression&) = delete;
    VariantExpression& operator=(const VariantExpression&) = delete;

    // Safe from several threads at once, each with its own out.
    bool evaluate(const VCFCache::Event& event, std::vector<double>& out, const unsigned* alleles = nullptr,
                  size_t nAlleles = 0) const {
        return evaluator->evaluate(event, out, alleles, nAlleles);
    }
    bool evaluate(const VariantContext& record, std::vector<double>& out, const unsigned* alleles = nullptr,
                  size_t nAlleles = 0) const {
        return evaluator->evaluate(record, out, alleles, nAlleles);
    }

private:
    std::unique_ptr<Evaluator> evaluator;
};
