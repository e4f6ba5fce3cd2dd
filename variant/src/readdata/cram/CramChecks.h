// Version checks, the @SQ MD5 completion of headers about to be written, the
// library's reference access, and a gzip file utility.
#pragma once

#include <cstddef>
#include <cstdint>

#include "readdata/cram/CramRecords.h"

// 0 when the version (major * 256 + minor) is supported for reading
// (forOutput 0) or writing (1); else -1 after a message.
int checkCramVersion(int version, int forOutput);
// Adds an M5 tag to every @SQ line without one: 0, or -1.
int completeSqMd5(cram_file* fd, sam_header* header);
// Compresses path with gzip into output (path + ".gz" when null); writing
// over the input goes through a temporary file renamed at the end.
// 0, or -1 after a message.
int gzipFile(const char* path, const char* output);

// Reference bases [start, end] (1-based) of reference id through the
// provider (handle, default the table's): null for a bad id or a failed
// fetch (error bit 0x20). With whole, the file keeps the whole-reference
// fetch for reuse.
char* cram_ref_fetch(cram_file* fd, RefHandle* handle, int id, int start, int end, int whole);
void cram_ref_release(cram_file* fd, RefHandle* handle, char* text);
// MD5 digest of n bytes: 0, or -1.
int cram_md5(const void* data, size_t n, uint8_t out[16]);
