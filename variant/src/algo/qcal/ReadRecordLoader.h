// Records of reads from text dumps, one record per call from a stream, and
// the comparison of a record's expected value arrays with computed ones.
//
// Two layouts: a fixed-width one, whose quality fields hold raw byte values
// (so a quality of 9 or 10 forms a tab or a line break inside the field),
// and a list one of tab-separated fields whose numeric arrays are
// comma-separated decimal numbers. Qualities are kept as Phred+33 bytes;
// alignment operations as parallel event-type and length arrays (M, = and X
// 1, I 2, D 4, S 16), hard clips only as two flags. Malformed records throw
// InvalidArgument naming what is wrong; nothing is read past a record's
// fields.
#pragma once

#include <cstdint>
#include <ctime>
#include <istream>
#include <string>
#include <vector>

// length characters of line from position on, continuing on the next lines
// of in (each line break counts as one character "\n" of the field) until the
// field is complete or the stream ends; line and position then refer to the
// last line read.
std::string readFixedField(std::istream& in, std::string& line, int length, int& position);

// text cut at every separator; a separator at the very end adds no empty
// field.
std::vector<std::string> splitFields(const std::string& text, char separator);

// The first n comma-separated items of text as base-10 bytes. Throws
// InvalidArgument when text has fewer than n items.
std::vector<uint8_t> parseByteList(const std::string& text, int n);
// The first n comma-separated items of text as doubles, into values.
void parseDoubleList(std::vector<double>& values, const std::string& text, int n);

// An operation list: event types and lengths, and the hard-clip flags.
struct TextAlignment {
    std::vector<int> types;
    std::vector<int> lengths;
    bool leadingHardClip = false;
    bool trailingHardClip = false;
};

struct FixedWidthRecord {
    std::string sequence;             // its length n is the record length
    std::string name;
    std::string bases;                // first fixed-width field, as stored
    std::vector<uint8_t> quals;       // second, Phred+33
    std::vector<uint8_t> otherQuals;  // third, Phred+33
    int leadingN = 0;                 // leading N of the second sequence
    int coreLength = 0;               // its length without the N runs at both ends
    bool flag1 = false;
    std::string text;
    bool flag2 = false;
    bool flag3 = false;
    std::string tail[3];  // the three trailing fixed-width fields
};

struct ListRecord {
    std::string name;
    std::string sequence;  // F[5]; its length n is the record length
    int p = 0, q = 0;      // F[6], F[7]
    std::vector<uint8_t> quals, insQuals, delQuals;  // Phred+33
    TextAlignment first, second;
    int value = 0;                   // V
    std::string chars1, chars2;      // F[B+2], F[B+3]; chars2's length sizes the value arrays
    std::string text1, text2;        // F[B+4], F[B+7]
    bool flag1 = false, flag2 = false, flag3 = false;
    std::vector<std::vector<int>> counts;  // F[B+10..B+12]
    bool tooLong = false;                  // V < start + Q (+ a last insertion)
    bool arraysLoaded = true;
    std::vector<uint8_t> bytes[4];
    std::vector<double> expected[3];

    // Frees every array of the record.
    void release();
};

// One record of each layout from in. False when the stream has no line, or
// when counter is not below limit (the line is then read and dropped).
// Otherwise the clock ticks spent are added to ticks. Throws
// InvalidArgument for a malformed record. start is the caller's starting
// value of the extent test of the list layout.
bool loadFixedWidthRecord(std::istream& in, long counter, long limit, clock_t& ticks, FixedWidthRecord& out);
bool loadListRecord(std::istream& in, long counter, long limit, clock_t& ticks, int start, ListRecord& out);

// The disagreement and processed counters, and per expected array k the sum
// of |expected[k][i] - computed[m * k + i]| over i < m when x is set, m > 0
// and compare is set (else 0); then frees the record's arrays and adds the
// ticks spent. Throws InvalidArgument when the arrays are shorter than m.
void compareRecordResults(bool x, bool y, long& disagreements, long& processed,
                          const std::vector<double>& computed, bool compare, int m, ListRecord& record,
                          double sums[3], clock_t& ticks);
