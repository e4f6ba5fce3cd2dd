// Pluggable annotations of variant records. Each annotator class declares the
// keys it can write in a key table; one static builder per class registers
// itself under every key of its table in the INFO or FORMAT registry before
// main; a caller turns its selected keys into one annotator per distinct
// builder and runs them on every emitted record.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

class Algo;
class AnnotationContext;
class VariantContext;
class VCFHeader;

// One row of a key table; the last row has a null id.
struct AnnotationKeyDef {
    int kind;                 // 1 INFO, anything else FORMAT
    const char* id;
    const char* number;
    const char* type;
    const char* description;  // with its enclosing double quotes
};

// FS, SOR, AS_FS, AS_SOR, AS_SB_TABLE, SB and SAC: one table for every
// caller family that offers the standard strand-bias keys.
extern const AnnotationKeyDef kStandardStrandBiasKeys[];

class Annotator {
public:
    // Accumulator of one raw key across records (combinable gVCF values).
    class RawData {
    public:
        explicit RawData(const char* k) : key(k ? k : "") {}
        virtual void reset() = 0;
        virtual bool accumulate(const std::vector<int>& alleleMap, const char* text, size_t len) = 0;
        virtual bool format(std::string& outKey, std::string& value) = 0;
        virtual ~RawData() {}
        std::string key;
        // Set by the last format when the combined value passed the VCF
        // Integer range and was written at its end instead (the value it
        // had in cappedFrom): the caller says so.
        bool capped = false;
        double cappedFrom = 0;
    };

    Annotator(const AnnotationKeyDef* k, bool g) : keys(k), gvcf(g) {}
    Annotator(const Annotator&) = delete;
    Annotator& operator=(const Annotator&) = delete;

    // Writes the selected keys of the site; shared by all engines at once,
    // so it must not change the annotator.
    virtual void annotate(VariantContext& vc, AnnotationContext& ctx) const = 0;
    // Defines the selected keys of the table in the header and removes the
    // definitions of the table's other keys.
    virtual void addHeaderLines(VCFHeader& header);
    virtual ~Annotator() {}

    bool hasInfoKey(const char* key) const { return infoKeys.count(key) != 0; }
    bool hasFormatKey(const char* key) const { return formatKeys.count(key) != 0; }
    void setInfo(VariantContext& vc, const char* key, const char* fmt, ...) const
        __attribute__((format(printf, 4, 5)));
    void setInfo(VariantContext& vc, const char* key, const int& value) const;
    void setInfo(VariantContext& vc, const char* key, const double& value) const;
    void setFormat(VariantContext& vc, const char* sample, const char* key, const char* fmt, ...) const
        __attribute__((format(printf, 5, 6)));

    const AnnotationKeyDef* keys;
    int gvcf;
    std::set<std::string> infoKeys;
    std::set<std::string> formatKeys;
};

class AnnotatorBuilder {
public:
    explicit AnnotatorBuilder(const AnnotationKeyDef* k) : keys(k) {}
    virtual ~AnnotatorBuilder() {}
    virtual std::unique_ptr<Annotator> create(bool gvcf) = 0;
    // A new accumulator for a raw key (owned by the caller), or null.
    virtual std::unique_ptr<Annotator::RawData> createRawData(const char* key) { return nullptr; }
    // How well the builder fits the calling algo; 0: not at all.
    virtual int score(const Algo* algo) const = 0;

    const AnnotationKeyDef* keys;
};

typedef std::multimap<std::string, AnnotatorBuilder*> AnnotatorRegistry;
AnnotatorRegistry& InfoAnnotatorRegistry();
AnnotatorRegistry& FormatAnnotatorRegistry();

// Enters the builder under every key of its table, in table order.
void registerAnnotatorBuilder(AnnotatorBuilder* builder);
// The registered builder of the key with the highest score above 0 for the
// algo (the first registered on equal scores), or null.
AnnotatorBuilder* findAnnotatorBuilder(const AnnotatorRegistry& registry, const std::string& key, const Algo* algo);

template <class T>
class TemplateAnnotatorBuilder : public AnnotatorBuilder {
public:
    explicit TemplateAnnotatorBuilder(const AnnotationKeyDef* k) : AnnotatorBuilder(k) {
        registerAnnotatorBuilder(this);
    }
    std::unique_ptr<Annotator> create(bool gvcf) override { return std::make_unique<T>(keys, gvcf); }
    int score(const Algo*) const override { return 1; }
};

// Wins the key for algos of class A (and derived), never chosen for others.
template <class T, class A>
class AlgoSpecificAnnotatorBuilder : public TemplateAnnotatorBuilder<T> {
public:
    using TemplateAnnotatorBuilder<T>::TemplateAnnotatorBuilder;
    int score(const Algo* algo) const override {
        return algo && dynamic_cast<const A*>(algo) ? 10 : 0;
    }
};
