// A loaded recalibration table and its applier: the text-table reader, the
// quantization map, the per-read-group lookup tables built from the loaded
// rows, and the per-read recalibration of base, BI and BD qualities.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/qcal/AlignQualBase.h"

class IOHandle;
class Read;
class thread_coop;

// The read reader of the table files: the next line (without its line feed)
// into buf of kQCalLineBuffer bytes; false at the end. Throws RuntimeError
// "Recal table line is too long" for a line of kQCalLineBuffer - 1 bytes or
// more counting its line feed.
constexpr int kQCalLineBuffer = 4095;
bool readTableLine(IOHandle& in, char* buf);

struct QuantizationMap {
    std::vector<uint8_t> quantized;
    std::vector<uint64_t> counts;
    int32_t length = 0;

    void resize(int n);
    void setIdentity(int n);
    // "QualityScore<TAB>Count<TAB>QuantizedScore"; where names the file and
    // line in messages. False to abort the load.
    bool parseRow(const char* line, const std::string& where);
    // Remaps quantized through the static levels (sorted in place).
    void applyStaticLevels(std::vector<int32_t>& levels, bool roundingDown);
};

// A read group's place: the table number and its index inside that table.
struct QualCalBinding {
    int32_t table = -1;
    int32_t index = -1;
};

class ReadQualCal {
public:
    struct DimensionIndex {
        uint8_t lo = 255;
        uint8_t hi = 0;
    };
    // The loaded rows of one read group.
    struct Loaded {
        bool has[3] = {false, false, false};
        QCalDataUnit group[3];
        DimensionIndex range[3];
        std::map<int, QCalDataUnit> quality[3];  // by quality index
        std::map<std::pair<int, std::string>, QCalDataUnit> context[3];
        std::map<std::pair<int, int>, QCalDataUnit> cycle[3];
    };

    ReadQualCal(const std::string& path, bool raw);
    ReadQualCal(const ReadQualCal&) = delete;
    ReadQualCal& operator=(const ReadQualCal&) = delete;
    ~ReadQualCal();

    // Options, before init.
    void setGlobalPrior(double v) { args.global_prior = v; }
    void setMinRecalQuality(int v) { args.min_recal_quality = v; }
    void setRoundingDown(bool v) { roundingDown_ = v; }
    void setQuantLevels(const std::vector<int32_t>& levels);

    // Loads the table; throws InvalidArgument "Error: QualCal failed to load
    // table file PATH" when it cannot. Builds at once unless delayed or raw.
    void init(bool delayed);
    bool loadTable(const std::string& path, const char* sep, bool raw);

    // Index of the read group in this table, -1 when absent; with a platform
    // also binds the read group's cycle rule (-1 when the platform is unknown).
    int32_t lookupReadGroup(const char* id, const char* platform);
    int32_t getReadGroupIndex(const std::string& name) const;
    bool delayed_init(thread_coop* pool);
    void buildTables();

    // Rewrites quals (and bi, bd when given) in place; false when the read
    // is not recalibrated.
    bool recalibrateRead(const Read& read, uint8_t* quals, char* bi, char* bd, const QualCalBinding& binding) const;

    // Row parsers of the sections after Arguments; where names the file and
    // line in messages. Numbers must be whole, finite and, for counts and
    // errors, not negative.
    bool parseRecalTable0Row(const char* line, const std::string& where);
    bool parseRecalTable1Row(const char* line, const std::string& where);
    bool parseRecalTable2Row(const char* line, const std::string& where);

    const std::map<std::string, Loaded>& loaded() const { return loaded_; }
    const QuantizationMap& quantization() const { return quant_; }
    int readGroupCount() const { return int(rgIndex_.size()); }
    // Lookup-table facts, for tests.
    const uint8_t* lookupTable(int index, int event) const { return tables_[size_t(index) * 3 + size_t(event)].get(); }
    DimensionIndex range(int index, int event) const { return ranges_[size_t(index) * 3 + size_t(event)]; }
    int cycleSlots() const { return cycleSlots_; }
    int cycleLow() const { return hmin_; }

    RecalArguments args;

private:
    void clearEPSVecOne(const std::string& name, Loaded& rows, int index);
    bool beginQualityRow(const char* line, char* text, char** f, int fields, int eventField, const std::string& where,
                         int& ev, int& idx, Loaded*& rows);
    int value(double x, int off) const;

    std::string path_;
    bool raw_;
    bool delayed_ = false;
    thread_coop* pool_ = nullptr;
    std::vector<int32_t> levels_;
    bool levelsSet_ = false;
    bool roundingDown_ = false;
    std::map<std::string, Loaded> loaded_;
    int32_t hmin_;
    int32_t hmax_;
    QuantizationMap quant_;
    std::map<std::string, int32_t> rgIndex_;
    std::vector<int32_t> platforms_;
    std::vector<std::unique_ptr<uint8_t[]>> tables_;  // three per read group
    std::vector<DimensionIndex> ranges_;
    std::vector<int32_t> cycleTable_;
    int cycleSlots_ = 1;
};
