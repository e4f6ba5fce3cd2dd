// Merge of coordinate-sorted chunk files into one sorted, indexed output.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/bam/BamChunkImpl.h"

// Merges every range of every chunk file (in coordinate order) into output,
// written with the header given (records keep the chunk files' contig ids,
// so every chunk file must list the same contigs as the first). threads is
// the merge's own pool size (at least 1). format "bam" writes BAM, any other
// CRAM, which needs reference (a FASTA path). Returns the number of records.
// Throws InvalidArgument for no thread, no range or mismatching contig
// lists, RuntimeError for I/O failures (a partial output is removed).
int64_t merge_chunkfiles(const std::string& reference, const std::vector<MultiChunkFileInfo>& chunks,
                         const std::string& output, const bam_header_t* header,
                         const std::map<std::string, std::string>& options, const std::string& format, int threads,
                         bool remove);
