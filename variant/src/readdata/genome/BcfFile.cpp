/*
 * Spots BCF input by its leading bytes and words the advice given instead of reading it.
 */
#include "readdata/genome/BcfFile.h"

#include <cstdint>
#include <cstring>

bool isBcfStart(const char* buf, size_t got, const char* path) {
    // "BCF" and its major version as a byte (2; 4 in the first version's).
    if (got >= 4 && std::strncmp(buf, "BCF", 3) == 0 && uint8_t(buf[3]) < 0x20) return true;
    // A gzip start also fits a compressed VCF, so the name decides; the length test keeps the
    // suffix pointer inside the string.
    const size_t n = std::strlen(path);
    return got >= 2 && uint8_t(buf[0]) == 0x1f && uint8_t(buf[1]) == 0x8b && n > 4 &&
           std::strcmp(path + n - 4, ".bcf") == 0;
}

std::string bcfAdvice(const std::string& path) {
    return path + " is a BCF file, which is not read: convert it with bcftools view -Oz -o out.vcf.gz " + path +
           " and index it with tabix -p vcf out.vcf.gz";
}
