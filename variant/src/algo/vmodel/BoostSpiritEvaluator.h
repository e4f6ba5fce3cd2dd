// The one evaluator of variant expressions: flat stack code over value slots
// that one walk over the record's INFO and FORMAT text fills.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/vmodel/ExpressionCode.h"
#include "algo/vmodel/VariantExpression.h"
#include "readdata/vcf/VcfNumber.h"

class BoostSpiritEvaluator : public VariantExpression::Evaluator {
public:
    // The header must outlive the evaluator.
    BoostSpiritEvaluator(const VCFHeader* header, const std::vector<std::string>& texts);

    bool evaluate(const VCFCache::Event& event, std::vector<double>& out, const unsigned* alleles,
                  size_t nAlleles) const override;
    bool evaluate(const VariantContext& record, std::vector<double>& out, const unsigned* alleles,
                  size_t nAlleles) const override;

    // One checked reference as evaluation reads it.
    struct Ref {
        uint32_t slot;
        char number;  // first character of the field's Number
        bool hasSample;
        uint32_t sample;
        bool hasSubscript;
        uint32_t subscript;
    };
    // The references of one field name: refs[begin, end).
    struct Field {
        std::string name;
        uint32_t begin, end;
        const char* number;  // the header's Number text; the header outlives this
        VcfFieldRule rule;   // what the value rule asks of its numbers
    };

private:
    void checkReferences();
    void run(const double* slots, std::vector<double>& out) const;

    const VCFHeader* header;
    ExpressionProgram program;
    std::multimap<std::string, ast::variable> byName;  // every checked reference but QUAL
    std::vector<uint32_t> qualSlots;                    // QUAL, with or without a subscript

    // Sorted by name for lookups by the key texts of a record.
    std::vector<Field> infoFields, formatFields;
    std::vector<Ref> infoRefs, formatRefs;  // grouped by name; FORMAT ones by sample within
    uint32_t maxSample = 0;                 // largest sample index referenced, +1
};
