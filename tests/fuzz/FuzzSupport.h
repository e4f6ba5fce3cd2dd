// What the fuzz targets share: a private scratch folder for readers that open
// files only by name, and BGZF framing for targets whose inputs are the bytes
// behind the blocks (mutated compressed bytes mostly just fail the CRC, so
// the decoders behind it would hardly be reached).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "readdata/io/BGZFHandle.h"
#include "base/Exception.h"
#include "readdata/genome/Interval.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/genome/Locus.h"
#include "readdata/vcf/VCFCache.h"
#include "readdata/vcf/VCFHeader.h"

namespace fuzz {

// Created on first use, removed at exit. Targets reuse fixed names in it, so
// the folder never grows with the number of inputs.
inline const std::string& scratchDir() {
    static std::string dir;
    if (dir.empty()) {
        const char* base = getenv("TMPDIR");
        std::string tmpl = std::string(base && *base ? base : "/tmp") + "/qv_fuzz_XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        if (!mkdtemp(buf.data())) {
            perror("fuzz: cannot create a scratch folder");
            abort();
        }
        dir = buf.data();
        atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        });
    }
    return dir;
}

inline std::string scratchPath(const std::string& name) { return scratchDir() + "/" + name; }

inline void writeFile(const std::string& path, const void* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || (size && fwrite(data, 1, size, f) != size) || fclose(f) != 0) {
        perror(path.c_str());
        abort();
    }
}

inline void removeFile(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

inline bool isGzip(const uint8_t* data, size_t size) {
    return size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
}

// The bytes as a complete BGZF file: full blocks, then the end-of-file block.
inline std::vector<uint8_t> bgzf(const uint8_t* data, size_t size) {
    static uint8_t block[BGZFHandle::kBlockSize];
    std::vector<uint8_t> out;
    out.reserve(size + size / 8 + 64);
    size_t at = 0;
    do {
        const size_t n = std::min(size - at, BGZFHandle::kMaxBlockData);
        const int len = BGZFHandle::deflateBlock(1, data + at, n, block);
        if (len < 0) abort();
        out.insert(out.end(), block, block + len);
        at += n;
    } while (at < size);
    out.insert(out.end(), BGZFHandle::kEofBlock, BGZFHandle::kEofBlock + BGZFHandle::kEofSize);
    return out;
}

// Inputs that already are gzip data pass as they are; anything else is
// framed, so a seed may be a real file or the raw bytes behind its blocks.
inline std::vector<uint8_t> asBgzf(const uint8_t* data, size_t size) {
    if (isGzip(data, size)) return std::vector<uint8_t>(data, data + size);
    return bgzf(data, size);
}

// Walks a data line's INFO entries and the fields of its first samples.
inline void walkFields(const VCFCache::Event& ev, int32_t samples) {
    for (EventFieldIterator it(&ev, -1); it.valid(); it.next()) {
    }
    for (int32_t s = 0; s <= samples && s < 16; ++s)
        for (EventFieldIterator it(&ev, s); it.valid(); it.next()) {
        }
}

// Reads every contig of an indexed VCF through the cache the callers use, in
// overlapping, forward-moving and jumping windows, then once more through a
// copy sharing the index. Errors are the reader's to report; they end the
// walk.
inline void readIndexedVcf(const std::string& path) {
    try {
        VCFCache cache(path.c_str());
        VCFHeader header;
        cache.readHeader(header);
        std::vector<char> buf;
        VCFHeader again;
        (void)cache.readFirstEvent(again, buf);
        const int32_t samples = int32_t(header.samples.size());
        std::vector<std::string> names;
        for (const Contig& c : cache.contigs()) names.emplace_back(c.name ? c.name : "");
        static const Locus kWindows[][2] = {{0, 1000}, {900, 5000}, {4000, 4000}, {3000, 20000},
                                            {100000, 200000}, {0, LOCUS_MAX - 1}};
        std::vector<const VCFCache::Event*> events;
        for (size_t i = 0; i < names.size() && i < 16; ++i) {
            cache.setContig(names[i].c_str());
            for (const auto& w : kWindows) {
                cache.prefetch(w[0], w[1]);
                events.clear();
                cache.fetchRecords(w[0], w[1], events);
                for (const VCFCache::Event* ev : events) walkFields(*ev, samples);
            }
        }
        VCFCache copy(cache);
        if (!names.empty()) {
            copy.setContig(names.back().c_str());
            copy.prefetch(0, LOCUS_MAX - 1);
        }
        cache.setContig(nullptr);
    } catch (const Exception&) {
    }
}

// A copy of a data file made with the seeds, in the scratch folder under the
// given name, written on first use.
inline std::string scratchCopy(const std::string& seedFile, const std::string& name) {
    const std::string to = scratchPath(name);
    std::error_code ec;
    if (!std::filesystem::exists(to, ec)) {
        std::filesystem::copy_file(std::string(QV_FUZZ_SEEDS_DIR) + "/" + seedFile, to, ec);
        if (ec) {
            fprintf(stderr, "fuzz: cannot copy %s: %s\n", seedFile.c_str(), ec.message().c_str());
            abort();
        }
    }
    return to;
}

// Region queries of every contig the index names, and of one it does not,
// between each pair of the given edges (each index kind has its own bin and
// window sizes).
template <size_t N>
void queryEveryContig(GenomeIndex& index, const uint32_t (&edges)[N]) {
    std::vector<IndexChunk> out;
    std::vector<std::string> names;
    for (const Contig& c : index.contigs()) names.emplace_back(c.name ? c.name : "");
    names.emplace_back("no-such-contig");
    for (size_t i = 0; i < names.size() && i < 64; ++i) {
        GenomeIndex::ContigIndex* ci = index.getContigIndex(names[i].c_str());
        if (!ci) continue;
        for (uint32_t b : edges)
            for (uint32_t e : edges) {
                out.clear();
                (void)ci->query(b, e, out);
            }
        index.releaseContigIndex(ci);
    }
}

}  // namespace fuzz
