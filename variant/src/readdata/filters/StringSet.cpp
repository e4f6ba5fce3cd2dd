/*
 * Stores sets of names, either in memory or as the keys of an LMDB file, behind a common interface
 * with a shared loader for text lists. The loader passes trimmed lines to the virtual-style add,
 * and both kinds accept an empty name without storing it. The in-memory set copies names into
 * chunks and indexes pointers to them. The LMDB set runs a transaction per operation; a full map
 * makes its writers close the environment, reopen it at twice the size and repeat the transaction.
 */
#include "readdata/filters/StringSet.h"

#include <lmdb.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/Exception.h"
#include "readdata/io/IOHandle.h"

namespace {

const char* sourceName() {
    const char* slash = strrchr(__FILE__, '/');
    return slash ? slash + 1 : __FILE__;
}

void reportMdb(int line, const char* call, int rc) {
    fprintf(stderr, "%s:%d: %s: %s\n", sourceName(), line, call, mdb_strerror(rc));
}

void checkMdb(int rc, int line, const char* call) {
    if (rc == 0) return;
    reportMdb(line, call, rc);
    throw RuntimeError("mdb failed");
}

// The text of the call is part of the failure line.
#define MDB_CHECK(call) checkMdb((call), __LINE__, #call)

// The key borrows the caller's characters, so name has to outlive the LMDB call. Its terminator is
// not part of the key.
MDB_val keyOf(const char* name) {
    MDB_val k;
    k.mv_size = strlen(name);
    k.mv_data = const_cast<char*>(name);
    return k;
}

}  // namespace

bool StringSetBase::load(const char* path) {
    // gzip'd name lists read as their text.
    std::unique_ptr<IOHandle> h = openTextInput(path);
    // errno is left as the open call set it, for the caller to report.
    if (!h) return false;
    char* line = nullptr;
    size_t cap = 0;
    bool ok = true;
    ssize_t n;
    while ((n = IOHandle::getline(h.get(), &line, &cap, '\n', IOHandle::kTextLineLimit)) > 0) {
        // Tested before trimming, so a '#' after leading blanks begins a name, not a comment.
        if (line[0] == '#') continue;
        char* s = line;
        char* e = line + n;
        while (s < e && isspace(static_cast<unsigned char>(*s))) ++s;
        while (e > s && isspace(static_cast<unsigned char>(e[-1]))) --e;
        if (s == e) continue;
        *e = 0;
        // The line buffer is reused for the next line, so add has to take a copy. Names added
        // before a failure stay in the set.
        if (!add(s)) {
            ok = false;
            break;
        }
    }
    // A line past the text limit is no name: "File too large".
    const int readError = n == IOHandle::kLineTooLong ? EFBIG : n < 0 ? (h->error() ? h->error() : EIO) : 0;
    free(line);
    h->close();
    h.reset();
    // errno is set last because free and close could overwrite it. After a failed add it is not
    // set here.
    if (readError) {
        errno = readError;
        return false;
    }
    return ok;
}

// ------------------------------------------------------------------ in memory

size_t StringHashSet::Hash::operator()(const char* s) const {
    // A polynomial in base 131 that wraps at 64 bits: "ab" gives 97 * 131 + 98 = 12805. It hashes
    // the text, not the pointer, as Equal compares text, so a caller's string finds the stored
    // copy.
    uint64_t h = 0;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(s); *p; ++p) h = h * 131 + *p;
    return size_t(h);
}

bool StringHashSet::Equal::operator()(const char* a, const char* b) const { return strcmp(a, b) == 0; }

StringHashSet::StringHashSet() { index_.max_load_factor(1.0f); }

bool StringHashSet::contains(const char* name) const { return index_.find(name) != index_.end(); }

bool StringHashSet::add(const char* name) {
    // Duplicates are caught before copying and so take no chunk space.
    if (!*name || contains(name)) return true;
    const size_t n = strlen(name) + 1;
    char* at;
    if (n > size_t(kChunkSize)) {
        // A name longer than a chunk gets a block of its own.
        chunks_.emplace_back(new char[n]);
        at = chunks_.back().get();
    } else {
        // A name is not split: if 10 bytes are left and 12 are needed, they stay unused and a new
        // chunk begins. Full chunks are not moved or reused, which keeps the indexed pointers
        // valid.
        if (!current_ || size_t(kChunkSize - used_) < n) {
            chunks_.emplace_back(new char[kChunkSize]);
            current_ = chunks_.back().get();
            used_ = 0;
        }
        at = current_ + used_;
        used_ += int(n);
    }
    memcpy(at, name, n);
    index_.insert(at);
    return true;
}

// ------------------------------------------------------------------ LMDB

StringMdbSet::StringMdbSet(const std::string& path, const std::string& mode, uint64_t mapSize)
    : filename(path), rw_mode(mode), mapsize(mapSize) {
    open();
}

StringMdbSet::~StringMdbSet() { close(); }

// Leaves either an open environment with a usable dbi, or env null and an exception. The cleanup
// has to happen here because a constructor that throws does not run the destructor.
void StringMdbSet::open() {
    MDB_txn* txn = nullptr;
    env = nullptr;
    try {
        MDB_CHECK(mdb_env_create(&env));
        MDB_CHECK(mdb_env_set_maxreaders(env, 256+1));
        // The size is applied in "w" mode alone, which is why grow switches to that mode.
        if (rw_mode == "w") MDB_CHECK(mdb_env_set_mapsize(env, mapsize));
        MDB_CHECK(mdb_env_set_maxdbs(env, 4));
        const unsigned flag = rw_mode == "r" ? MDB_RDONLY : rw_mode == "w" ? MDB_WRITEMAP : 0;
        // The path names the file itself, not a directory. MDB_NOLOCK leaves it to the callers to
        // keep writers apart from other users, and with MDB_NOSYNC a system crash can lose recent
        // commits.
        MDB_CHECK(mdb_env_open(env, filename.c_str(), MDB_NOSYNC|flag|MDB_NOSUBDIR|MDB_NOLOCK, 0664));
        MDB_CHECK(mdb_txn_begin(env, NULL, (rw_mode == "r") ? MDB_RDONLY : 0, &txn));
        // The handle outlives this transaction only if it is committed, even in read-only mode.
        MDB_CHECK(mdb_dbi_open(txn, NULL, (rw_mode == "r") ? 0 : MDB_CREATE, &dbi));
        // Commit frees the transaction whatever it returns.
        const int rc = mdb_txn_commit(txn);
        txn = nullptr;
        checkMdb(rc, __LINE__, "mdb_txn_commit(txn)");
    } catch (...) {
        // The transaction has to end before its environment is closed.
        if (txn) mdb_txn_abort(txn);
        if (env) mdb_env_close(env);
        env = nullptr;
        throw;
    }
}

void StringMdbSet::close() {
    // A null env makes a second close, or one after a failed open, do nothing.
    if (!env) return;
    mdb_dbi_close(env, dbi);
    mdb_env_close(env);
    env = nullptr;
}

void StringMdbSet::reopen(const std::string& path, const std::string& mode, uint64_t mapSize) {
    close();
    filename = path;
    rw_mode = mode;
    mapsize = mapSize;
    open();
}

uint64_t StringMdbSet::mapSize() const {
    MDB_envinfo info;
    MDB_CHECK(mdb_env_info(env, &info));
    return uint64_t(info.me_mapsize);
}

void StringMdbSet::grow() {
    // Read from the live environment, so it has to come before close. A map of 10485760 bytes
    // becomes 20971520. No transaction may be open at this point.
    const uint64_t doubled = mapSize() * 2;
    close();
    rw_mode = "w";
    mapsize = doubled;
    open();
}

int StringMdbSet::lookup(const char* name) const {
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env, NULL, MDB_RDONLY, &txn));
    MDB_val k = keyOf(name), v;
    // Returns 0 when the key exists and LMDB's code otherwise; the transaction is ended before the
    // caller sees it.
    const int found = mdb_get(txn, dbi, &k, &v);
    MDB_CHECK(mdb_txn_commit(txn));
    return found;
}

bool StringMdbSet::contains(const char* name) const { return *name && lookup(name) == 0; }

uint64_t StringMdbSet::size() const {
    MDB_txn* txn = nullptr;
    MDB_stat mst;
    MDB_CHECK(mdb_txn_begin(env, NULL, MDB_RDONLY, &txn));
    const int rc = mdb_stat(txn, dbi, &mst);
    // Aborted before checkMdb throws, or the transaction would be leaked.
    if (rc) mdb_txn_abort(txn);
    checkMdb(rc, __LINE__, "mdb_stat(txn, dbi, &mst)");
    MDB_CHECK(mdb_txn_commit(txn));
    return uint64_t(mst.ms_entries);
}

bool StringMdbSet::add(const char* name) {
    if (!*name) return true;
    for (;;) {
        MDB_txn* txn = nullptr;
        MDB_CHECK(mdb_txn_begin(env, NULL, 0, &txn));
        MDB_val k = keyOf(name), v = {0, nullptr};
        int rc = mdb_put(txn, dbi, &k, &v, MDB_NODUPDATA);
        // The map can fill up here or at the commit. A failed put still needs an abort, whereas a
        // failed commit has already freed the transaction. After grow the loop starts over, since
        // the old transaction and handle are gone.
        if (rc == MDB_MAP_FULL) {
            mdb_txn_abort(txn);
            grow();
            continue;
        }
        if (rc) {
            mdb_txn_abort(txn);
            reportMdb(__LINE__, "mdb_put(txn, dbi, &k, &v, MDB_NODUPDATA)", rc);
            return false;
        }
        rc = mdb_txn_commit(txn);
        if (rc == MDB_MAP_FULL) {
            grow();
            continue;
        }
        if (rc) {
            reportMdb(__LINE__, "mdb_txn_commit(txn)", rc);
            return false;
        }
        return true;
    }
}

// Writes the names in one transaction, so a full map discards those put so far and the retry
// starts again from the first name. Other put errors are reported and the loop goes on, but the
// result is then false even if the commit succeeds.
bool StringMdbSet::addAll(const std::vector<std::string>& names) {
    for (;;) {
        MDB_txn* txn = nullptr;
        MDB_CHECK(mdb_txn_begin(env, NULL, 0, &txn));
        bool ok = true, full = false;
        for (const std::string& name : names) {
            if (name.empty()) continue;
            MDB_val k = keyOf(name.c_str()), v = {0, nullptr};
            const int rc = mdb_put(txn, dbi, &k, &v, MDB_NODUPDATA);
            if (rc == MDB_MAP_FULL) {
                mdb_txn_abort(txn);
                full = true;
                break;
            }
            if (rc) {
                reportMdb(__LINE__, "mdb_put(txn, dbi, &k, &v, MDB_NODUPDATA)", rc);
                ok = false;
            }
        }
        if (!full) {
            const int rc = mdb_txn_commit(txn);
            if (rc == MDB_MAP_FULL) {
                full = true;
            } else if (rc) {
                reportMdb(__LINE__, "mdb_txn_commit(txn)", rc);
                return false;
            }
        }
        if (!full) return ok;
        grow();
    }
}

// Returns 0 after a deletion and -1 for an empty or absent name; other LMDB failures throw.
int StringMdbSet::remove(const char* name) {
    if (!*name) return -1;
    MDB_txn* txn = nullptr;
    MDB_CHECK(mdb_txn_begin(env, NULL, 0, &txn));
    MDB_val k = keyOf(name);
    const int rc = mdb_del(txn, dbi, &k, NULL);
    if (rc == MDB_NOTFOUND) {
        mdb_txn_abort(txn);
        return -1;
    }
    if (rc) mdb_txn_abort(txn);
    checkMdb(rc, __LINE__, "mdb_del(txn, dbi, &k, NULL)");
    MDB_CHECK(mdb_txn_commit(txn));
    return 0;
}
