// Applies a base-quality recalibration table to every read as it is read
// (base qualities and the BI/BD insertion and deletion qualities), or, in the
// use_oq mode, puts back the qualities kept in OQ. All instances of a run
// share one process-wide list of tables that binds each read group of the
// input to at most one table.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "readdata/qcal/ReadQualCal.h"
#include "readdata/reads/ReadFilter.h"

// The tables of every QualCalFilter of the process and the binding of the
// input's read groups to them.
struct QualCalTableList {
    std::vector<std::unique_ptr<ReadQualCal>> tables;  // null for use_oq filters
    std::vector<uint32_t> flags;                       // the adding filter's flags
    std::vector<QualCalBinding> bindings;              // by read-group index
    bool initialised = false;

    static QualCalTableList& instance();
    // Binds the header's read groups; false after a conflict.
    bool bind(ReadFileHeader* header, thread_coop* pool);
    // Forgets every table and binding (a new run in the same process).
    void clear();
};

class QualCalFilter : public ReadFilter {
public:
    enum : uint32_t { NO_INDEL = 1, KEEP_OQ = 2, USE_OQ = 4, REMOVE_BI_BD = 8, REMOVE_OQ = 16 };

    explicit QualCalFilter(const std::string& name) : ReadFilter(name) {}

    bool setOptions(const char* args) override;
    bool init(ReadFileHeader* header, FAHandle* reference, thread_coop* pool) override;
    // The read changed in place, a changed copy when other views share it,
    // or the read unchanged. Throws RuntimeError for a BI, BD or OQ tag whose
    // length is not the read length.
    Read* apply(Read* read) override;
    int extraSize(const ReadGroup* readGroup, const bam1_t* record) override;
    std::unique_ptr<ReadTransform> clone(FAHandle* reference) const override;
    static void printUsage(const char* name);

    ReadQualCal* table = nullptr;  // owned by the QualCalTableList
    uint32_t flags = 0;
};
