// A BCF file where a VCF is read: told by its first bytes, and refused with
// the one advice every VCF input gives. In readdata/genome, below
// readdata/vcf, because interval lists read VCF files too.
#pragma once

#include <cstddef>
#include <string>

// The first bytes of a BCF file: its magic ("BCF" and a version byte) once
// decompressed, or a gzip stream under a .bcf name.
bool isBcfStart(const char* buf, size_t got, const char* path);

// What to do with the BCF file path: "PATH is a BCF file, which is not read:
// convert it with bcftools view -Oz ... and index it with tabix ...".
std::string bcfAdvice(const std::string& path);
