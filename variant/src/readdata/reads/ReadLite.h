// A small read-only view of one alignment, so the primer matching runs on
// in-memory reads and raw records alike.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct bam1_t;
class Read;

class ReadLite {
public:
    virtual ~ReadLite() {}
    virtual const char* name() const = 0;
    virtual const char* contigName() const = 0;      // null when unknown
    virtual const char* mateContigName() const = 0;  // null when unknown
    virtual int length() const = 0;
    virtual uint16_t flag() const = 0;
    // length() ASCII letters, not zero-terminated.
    virtual const char* bases() const = 0;
    virtual uint32_t pos() const = 0;
    virtual uint32_t end() const = 0;  // exclusive
    virtual int32_t matePos() const = 0;
    virtual int32_t insertSize() const = 0;
    // Leading and trailing soft clips, hard clips skipped.
    virtual void softClips(int& leading, int& trailing) const = 0;
};

// The view of a Read, which must outlive it.
class ReadLiteOnRead : public ReadLite {
public:
    explicit ReadLiteOnRead(const Read* read) : read_(read) {}
    const char* name() const override;
    const char* contigName() const override;
    const char* mateContigName() const override;
    int length() const override;
    uint16_t flag() const override;
    const char* bases() const override;
    uint32_t pos() const override;
    uint32_t end() const override;
    int32_t matePos() const override;
    int32_t insertSize() const override;
    void softClips(int& leading, int& trailing) const override;

private:
    const Read* read_;
};

// The view of a raw record, naming contigs by index in contigNames. Record
// and names must outlive the view; the bases are decoded on first use.
class ReadLiteOnBam : public ReadLite {
public:
    ReadLiteOnBam(const std::vector<std::string>* contigNames, const bam1_t* record);
    const char* name() const override;
    const char* contigName() const override;
    const char* mateContigName() const override;
    int length() const override;
    uint16_t flag() const override;
    const char* bases() const override;
    uint32_t pos() const override;
    uint32_t end() const override;
    int32_t matePos() const override;
    int32_t insertSize() const override;
    void softClips(int& leading, int& trailing) const override;

private:
    const char* contigAt(int32_t tid) const;

    const std::vector<std::string>* contigs_;
    const bam1_t* record_;
    uint32_t end_;
    mutable std::string bases_;
};
