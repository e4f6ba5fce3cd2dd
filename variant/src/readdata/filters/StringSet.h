// Sets of read names: in memory, or in an LMDB database file whose keys are
// the names (also the writer of such files).
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

struct MDB_env;

class StringSetBase {
public:
    virtual ~StringSetBase() {}
    virtual bool contains(const char* name) const = 0;
    virtual uint64_t size() const = 0;
    // Empty names are skipped (no read has one). False when the name could
    // not be stored (the set has printed why).
    virtual bool add(const char* name) = 0;
    // Adds every name of a text list: one name a line, blanks around it
    // removed, blank lines and lines starting with '#' skipped. False when
    // the file cannot be opened or read (errno tells why) or a name could
    // not be stored.
    virtual bool load(const char* path);
};

// Names packed in 1 MiB chunks, indexed by pointer.
class StringHashSet : public StringSetBase {
public:
    StringHashSet();
    StringHashSet(const StringHashSet&) = delete;
    StringHashSet& operator=(const StringHashSet&) = delete;

    bool contains(const char* name) const override;
    uint64_t size() const override { return index_.size(); }
    bool add(const char* name) override;

private:
    struct Hash {
        size_t operator()(const char* s) const;
    };
    struct Equal {
        bool operator()(const char* a, const char* b) const;
    };
    static const int kChunkSize = 1 << 20;
    std::deque<std::unique_ptr<char[]>> chunks_;
    char* current_ = nullptr;
    int used_ = 0;
    std::unordered_set<const char*, Hash, Equal> index_;
};

// A single-file LMDB environment (no lock file) holding one unnamed database
// of names with empty values. Mode "r" reads, "w" creates and writes. A
// failed LMDB call prints "file:line: call: reason" and throws RuntimeError
// "mdb failed". Readers may look names up from many threads at once; writes
// come from one thread at a time.
class StringMdbSet : public StringSetBase {
public:
    StringMdbSet(const std::string& path, const std::string& mode, uint64_t mapSize);
    ~StringMdbSet() override;
    StringMdbSet(const StringMdbSet&) = delete;
    StringMdbSet& operator=(const StringMdbSet&) = delete;

    bool contains(const char* name) const override;
    uint64_t size() const override;
    // A full map is doubled and the name stored again.
    bool add(const char* name) override;

    void open();
    void close();
    void reopen(const std::string& path, const std::string& mode, uint64_t mapSize);
    // All names in one write transaction (again from the start after the map
    // grew). False when some name could not be stored.
    bool addAll(const std::vector<std::string>& names);
    // 0, or -1 when the name was not present.
    int remove(const char* name);
    // LMDB's result code of reading the name (0 when present).
    int lookup(const char* name) const;
    uint64_t mapSize() const;

private:
    void grow();

    MDB_env* env = nullptr;
    unsigned int dbi = 0;
    std::string filename;
    std::string rw_mode;
    uint64_t mapsize;
};
