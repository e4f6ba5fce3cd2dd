// The k-mer size lists of the assembling callers: one reader for every
// caller's kmer_sizes option and one rule on how large a size may be.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// How a caller's kmer_sizes value is written, beyond the decimal entries
// every caller takes.
enum KmerListForm : unsigned {
    KMER_LIST_DECIMAL = 0,
    // A comma at the very end closes the list instead of opening an empty entry.
    KMER_LIST_TRAILING_COMMA = 1,
    // Entries may also be in the C notation ("0x1f" hexadecimal, "010" octal).
    KMER_LIST_C_NOTATION = 2,
};

// No caller's graph is built of k-mers this long: a larger size would only
// hold a whole read (or none) per vertex.
constexpr int32_t kMaxKmerSize = 1000;

// Each size is one more assembly of every region: a list holds at most this
// many sizes (its option rows state it as "list<=32:").
constexpr size_t kMaxKmerSizes = 32;

// Applies a kmer_sizes value to list: a leading "+" appends, otherwise the
// list is replaced; a size already listed is dropped, and a list of more
// than kMaxKmerSizes sizes refused. Each comma-separated entry is read whole as a size from
// 1 to kMaxKmerSize, starting with a digit (no blank or sign), decimal unless
// the form allows the C notation. On a refusal list is left as it was and why (when
// given) says which entry and what is wrong with it.
bool parseKmerSizes(const char* value, std::vector<int32_t>& list, unsigned form = KMER_LIST_DECIMAL,
                    std::string* why = nullptr);

// parseKmerSizes, refusing with "Error: <algo>: --kmer_sizes value <value>: <why>",
// the value quoted as given (its "+" too). With readLen > 0 the smallest
// size must also pass checkKmerBelowReadLength.
void readKmerSizes(const std::string& algo, const char* value, std::vector<int32_t>& list, unsigned form = KMER_LIST_DECIMAL, double readLen = 0);

// The smallest k-mer size of a list (INT_MAX for an empty one).
int smallestKmer(const std::vector<int32_t>& list);

// Throws InvalidArgument unless k is at least 0 and below readLen: no read
// of that length holds a k-mer of size k, so the graph would hold none.
void checkKmerBelowReadLength(int k, double readLen);

// The read length the somatic callers' assembly models assume.
constexpr double kSomaticModelReadLength = 100.0;
