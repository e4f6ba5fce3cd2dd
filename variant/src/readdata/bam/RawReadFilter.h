// Filters of raw BAM records, for steps that run before a Read exists.
#pragma once

#include <memory>
#include <string>

struct bam1_t;

// Raw filters are made directly by their users, not through the registry.
class RawReadFilter {
public:
    explicit RawReadFilter(const std::string& name) : name(name) {}
    virtual ~RawReadFilter() {}
    RawReadFilter(const RawReadFilter&) = delete;
    RawReadFilter& operator=(const RawReadFilter&) = delete;

    // The same record (possibly changed in place) or null to drop it.
    virtual bam1_t* apply(bam1_t* record, int inputIndex) = 0;
    virtual bool setOptions(const char* args) { return true; }
    virtual bool init() { return true; }
    virtual std::unique_ptr<RawReadFilter> clone() const = 0;

    std::string name;
};
