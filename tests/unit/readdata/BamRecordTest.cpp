// Raw record primitives: tags of every type checked against samtools' SAM
// text, CIGAR ends and shapes, flag letters, base coding, comparison.
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamRecord.h"
#include "BamTestUtil.h"
#include "base/Exception.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace bamtest;

namespace {

// Checks the functions that work directly on bam1_t, mainly on small records that makeRecord
// builds from a CIGAR string, bases and raw tag bytes. Two tests instead load a fixture through
// readAll and use samtools to convert it, one of them comparing tags with the SAM text. RecordPtr
// owns the records, while tag pointers point into a record's data and have to be looked up again
// after a tag is added, erased or resized. Tag functions use two kinds of pointer: one to the two
// tag letters, and one to the type byte two bytes later.
struct RecordDeleter {
    void operator()(bam1_t* b) const { bam1_destroy(b); }
};
typedef std::unique_ptr<bam1_t, RecordDeleter> RecordPtr;

// Packs each operation as length << 4 | index of its letter, so "2S" becomes 2 << 4 | 4 = 36. Zero
// lengths are kept, which the "5M0M5M" case needs, and an empty string gives no operations. Each
// letter has to occur in kBamCigarLetters.
std::vector<uint32_t> parseCigar(const std::string& s) {
    std::vector<uint32_t> v;
    uint32_t n = 0;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + uint32_t(c - '0');
            continue;
        }
        v.push_back(n << 4 | uint32_t(strchr(kBamCigarLetters, c) - kBamCigarLetters));
        n = 0;
    }
    return v;
}

// Builds a mapped forward record on reference 0 with mapping quality 60, no mate and quality 30
// for each base; pos is 0-based. The aux bytes go in unchanged, so callers pass explicit lengths
// to keep the NULs inside them.
RecordPtr makeRecord(const char* name, int32_t pos, const std::string& cigar, const std::string& seq,
                     const std::string& aux = std::string()) {
    RecordPtr b(bam1_init());
    std::vector<uint32_t> c = parseCigar(cigar);
    std::vector<uint8_t> q(seq.size(), 30);
    // The end handed to bam1_fill is pos + 1 whatever the CIGAR spans. Tests that need the real
    // end ask bam1_ref_end or bam1_record_end.
    int end = pos + 1;
    bam1_fill(b.get(), name, int(strlen(name)), 0, 0, pos, end, 60, int(c.size()), c.data(), -1, -1,
              0, int(seq.size()), seq.c_str(), q.data(), int(aux.size()),
              reinterpret_cast<const uint8_t*>(aux.data()));
    return b;
}

// Takes the pointer to the tag letters, so callers holding a bam1_aux_find result pass t - 2.
std::string tagText(const uint8_t* field) {
    char buf[512];
    int n = aux_format(buf, sizeof(buf), field);
    // The returned length is capped at the 511 characters that fit before the NUL, and a result of
    // 0 or less gives an empty string.
    return std::string(buf, size_t(n > 0 ? std::min(n, 511) : 0));
}

std::vector<RecordPtr> readAll(const std::string& bam) {
    BAMImpl h(bam.c_str());
    h.open("r");
    EXPECT_EQ(h.readHeader(), 0) << h.errorText();
    std::vector<RecordPtr> out;
    bam1_t* b = nullptr;
    while (h.bam_read1(b) > 0) {
        // The same b is passed to the next read, so each record is cloned before it is
        // overwritten.
        out.emplace_back(bam1_clone(b));
    }
    // The loop ends both at the end of the file and on a read error; the error code tells the two
    // apart.
    EXPECT_EQ(h.errorCode(), 0) << h.errorText();
    bam1_destroy(b);
    return out;
}

}  // namespace

// Every tag of the values fixture: our getters and text against samtools.
TEST(BamRecordTest, TagsOfEveryTypeMatchSamtools) {
    QV_NEED(haveSamtools(), "samtools");
    TempDir tmp;
    const std::string bam = tmp.file("aux.bam");
    ASSERT_EQ(system(("samtools view -b -o " + bam + " '" + htslibTest("auxf#values.sam") + "'").c_str()), 0);
    std::vector<RecordPtr> recs = readAll(bam);
    std::vector<std::string> sam = lines(run("samtools view " + bam));
    ASSERT_EQ(recs.size(), sam.size());
    ASSERT_EQ(recs.size(), 2u);
    for (size_t r = 0; r < recs.size(); ++r) {
        bam1_t* b = recs[r].get();
        std::vector<std::string> cols;
        std::istringstream in(sam[r]);
        std::string col;
        while (std::getline(in, col, '\t')) cols.push_back(col);
        std::vector<const uint8_t*> fields;
        bam1_aux_list(b, fields);
        // A SAM line has 11 mandatory columns, so the tags start at column index 11.
        ASSERT_EQ(fields.size(), cols.size() - 11);
        for (size_t k = 11; k < cols.size(); ++k) {
            const std::string& want = cols[k];
            const char tag[2] = {want[0], want[1]};
            const uint8_t* t = bam1_aux_find(b, tag);
            ASSERT_NE(t, nullptr) << want;
            // Finding a tag by name and listing the fields must lead to the same place, and the
            // list must keep the order of the SAM text.
            EXPECT_EQ(t - 2, fields[k - 11]);
            const char type = want[3];
            if (type == 'i') {
                EXPECT_EQ(tagText(t - 2), want);
                // The expected number is narrowed to 32 bits first, as aux_int_value is held to a
                // 32-bit result: a text value of 4294967295 would be expected as -1.
                EXPECT_EQ(int64_t(aux_int_value(t)), int64_t(int32_t(std::stoll(want.substr(5)))));
            } else if (type == 'A') {
                EXPECT_EQ(tagText(t - 2), want);
                EXPECT_EQ(aux_char_value(t), want[5]);
            } else if (type == 'Z' || type == 'H') {
                EXPECT_EQ(tagText(t - 2), want);
                EXPECT_STREQ(aux_string_value(t), want.substr(5).c_str());
            } else if (type == 'f') {
                // Floats are compared by value and not as text, since two programs may print the
                // same float with different digits.
                EXPECT_FLOAT_EQ(aux_float_value(t), std::stof(want.substr(5)));
            } else if (type == 'B') {
                // aux_format does not expand arrays but prints a dash in their place. With a null
                // buffer of size 0 it still returns the length, here the 6 characters of "XX:B:-".
                EXPECT_EQ(tagText(t - 2), want.substr(0, 2) + ":B:-");
                EXPECT_EQ(aux_format(nullptr, 0, t - 2), 6);
            }
        }
    }
}

// Erase each field, check the others survive, add it back at the end.
TEST(BamRecordTest, EraseAndAddEveryField) {
    QV_NEED(haveSamtools(), "samtools");
    TempDir tmp;
    const std::string bam = tmp.file("aux.bam");
    ASSERT_EQ(system(("samtools view -b -o " + bam + " '" + htslibTest("auxf#values.sam") + "'").c_str()), 0);
    for (RecordPtr& rec : readAll(bam)) {
        bam1_t* b = rec.get();
        std::vector<const uint8_t*> fields;
        bam1_aux_list(b, fields);
        std::map<std::string, std::string> texts;
        // Texts are kept by tag name and not by pointer or position, because the loop below moves
        // fields around while it walks this map.
        for (const uint8_t* f : fields) texts[std::string(reinterpret_cast<const char*>(f), 2)] = tagText(f);
        const int32_t fullLen = b->data_len;
        for (const auto& kv : texts) {
            uint8_t* t = bam1_aux_find(b, kv.first.c_str());
            ASSERT_NE(t, nullptr);
            // Counts the type byte plus the value, and the two tag letters are added where the
            // length is checked. For a Z tag holding "ab" that is 1 + 3 = 4 with the NUL, and
            // erasing it shortens the record by 6.
            const size_t size = 1 + bam1_aux_value_size(t);
            // Copied out before the erase, since t points into the bytes that the erase removes.
            std::string value(reinterpret_cast<const char*>(t + 1), size - 1);
            const char type = char(*t);
            ASSERT_EQ(bam1_aux_erase(b, t), 0);
            EXPECT_EQ(bam1_aux_find(b, kv.first.c_str()), nullptr);
            EXPECT_EQ(b->data_len, fullLen - int32_t(size + 2));
            for (const auto& other : texts) {
                if (other.first == kv.first) continue;
                const uint8_t* o = bam1_aux_find(b, other.first.c_str());
                ASSERT_NE(o, nullptr) << other.first;
                EXPECT_EQ(tagText(o - 2), other.second);
            }
            // The field comes back at the end, so after each round the order has changed but the
            // total length has not. The next round therefore starts again from fullLen.
            ASSERT_EQ(bam1_aux_add(b, kv.first.c_str(), type, int(value.size()),
                                   reinterpret_cast<const uint8_t*>(value.data())),
                      0);
            EXPECT_EQ(b->data_len, fullLen);
            EXPECT_EQ(tagText(bam1_aux_find(b, kv.first.c_str()) - 2), kv.second);
        }
    }
}

TEST(BamRecordTest, SetReplacesInPlace) {
    // Two fields of 6 and 7 bytes: XA holds "ab" and XB a little-endian 32-bit 5. The lengths are
    // given because the literals contain NULs.
    std::string aux = std::string("XAZab\0", 6) + std::string("XBi\x05\0\0\0", 7);
    RecordPtr b = makeRecord("r1", 10, "4M", "ACGT", aux);
    const int32_t cap = b->data_cap;
    const int32_t len = b->data_len;
    const uint8_t longer[] = "abcdefgh";
    // The length 9 includes the NUL. The old value took 3 bytes, so the record grows by 6 and XB
    // has to move up behind it.
    ASSERT_EQ(bam1_aux_set(b.get(), "XA", 'Z', 9, longer), 0);
    EXPECT_EQ(b->data_len, len + 6);
    std::vector<const uint8_t*> f;
    bam1_aux_list(b.get(), f);
    ASSERT_EQ(f.size(), 2u);
    EXPECT_EQ(tagText(f[0]), "XA:Z:abcdefgh");
    EXPECT_EQ(tagText(f[1]), "XB:i:5");
    const uint8_t shorter[] = "q";
    const int32_t cap2 = b->data_cap;
    ASSERT_EQ(bam1_aux_set(b.get(), "XA", 'Z', 2, shorter), 0);
    // "q" with its NUL takes 2 bytes against the original 3, hence one byte less than at the
    // start. Shrinking keeps the capacity gained before.
    EXPECT_EQ(b->data_len, len - 1);
    EXPECT_EQ(b->data_cap, cap2);
    EXPECT_GE(cap2, cap);
    // aux_len has to follow each change of data_len, because it tells where the tag block ends.
    EXPECT_EQ(b->aux_len, b->data_len - int32_t(bam1_aux(b.get()) - b->data));
    bam1_aux_list(b.get(), f);
    EXPECT_EQ(tagText(f[0]), "XA:Z:q");
    EXPECT_EQ(tagText(f[1]), "XB:i:5");
    // Absent tag: appended.
    const uint8_t one = 7;
    ASSERT_EQ(bam1_aux_set(b.get(), "XC", 'C', 1, &one), 0);
    EXPECT_EQ(aux_int_value(bam1_aux_find(b.get(), "XC")), 7);
    EXPECT_EQ(bam1_aux_find(b.get(), "ZZ"), nullptr);
    // PG drop.
    EXPECT_EQ(bam1_aux_drop_pg(b.get()), 0);
    const uint8_t pg[] = "bwa";
    bam1_aux_add(b.get(), "PG", 'Z', 4, pg);
    const int32_t before = b->data_len;
    // Returns the new data length and not the number of bytes removed, which is 2 letters + 1 type
    // + 4 for "bwa" and its NUL = 7. Without a PG tag the result is 0, as checked above.
    EXPECT_EQ(bam1_aux_drop_pg(b.get()), before - 7);
    EXPECT_EQ(bam1_aux_find(b.get(), "PG"), nullptr);
    RecordPtr none = makeRecord("r2", 1, "4M", "ACGT");
    EXPECT_EQ(none->aux_len, 0);
    EXPECT_EQ(bam1_aux_find(none.get(), "XA"), nullptr);
}

TEST(BamRecordTest, FormatOfOddTypes) {
    // The value bytes are 1.0f in little-endian order, but an upper-case F is not a known type, so
    // nothing is formatted and the length is 0.
    const uint8_t upperF[] = {'X', 'F', 'F', 0, 0, 0x80, 0x3f};
    char buf[64] = "unchanged";
    EXPECT_EQ(aux_format(buf, sizeof(buf), upperF), 0);
    const uint8_t arr[] = {'X', 'Y', 'B', 'c', 1, 0, 0, 0, 5};
    EXPECT_EQ(aux_format(buf, sizeof(buf), arr), 6);
    EXPECT_STREQ(buf, "XY:B:-");
    const uint8_t uI[] = {'X', 'U', 'I', 0xff, 0xff, 0xff, 0xff};
    aux_format(buf, sizeof(buf), uI);
    EXPECT_STREQ(buf, "XU:i:-1");
}

TEST(BamRecordTest, TrimBiBd) {
    std::string aux = std::string("BIZabcdef\0", 10) + std::string("XBC\x05", 4) +
                      std::string("BDZ123456\0", 10);
    uint8_t* block = reinterpret_cast<uint8_t*>(&aux[0]);
    int outLen = -1;
    // Cuts 2 characters from the front and 1 from the end of BI and BD only: "abcdef" becomes
    // "cde", and XB is carried over. The result is a new block that the caller frees.
    uint8_t* t = bam1_aux_trim_bibd(block, int(aux.size()), &outLen, 2, 1);
    ASSERT_NE(t, block);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(t), size_t(outLen)),
              std::string("BIZcde\0", 7) + std::string("XBC\x05", 4) + std::string("BDZ345\0", 7));
    free(t);
    // Cutting 5 + 5 from 6 characters leaves an empty string; the tag stays, with just its NUL.
    t = bam1_aux_trim_bibd(block, int(aux.size()), &outLen, 5, 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(t), size_t(outLen)),
              std::string("BIZ\0", 4) + std::string("XBC\x05", 4) + std::string("BDZ\0", 4));
    free(t);
    std::string plain("XBC\x05", 4);
    outLen = -1;
    // With neither BI nor BD there is nothing to cut: the input pointer itself comes back, so it
    // must not be freed, and outLen is left unwritten.
    EXPECT_EQ(bam1_aux_trim_bibd(reinterpret_cast<uint8_t*>(&plain[0]), 4, &outLen, 1, 1),
              reinterpret_cast<uint8_t*>(&plain[0]));
    EXPECT_EQ(outLen, -1);
}

// B steps back over the read's latest bases, and inserted ones use up steps without moving on the
// reference. In 5M2I2B4M the 2B undoes the 2I, so the position stays at 105 and 4M ends at 109. In
// 5M2I3M2B4M it goes back into the 3M: 108 - 2 + 4 = 110. A step past the start stops there, so
// 3M5B2M ends at 102, and a trailing B does not shorten the end.
TEST(BamRecordTest, RefEndWithBackSteps) {
    struct Case {
        const char* cigar;
        const char* seq;
        int32_t end;
    } cases[] = {
        {"5M2I2B4M", "ACGTACGTACG", 109}, {"5M2I3M2B4M", "ACGTACGTACGTAC", 110},
        {"4M3B", "ACGT", 104},            {"3M5B2M", "ACGTA", 102},
        {"10M", "ACGTACGTAC", 110},       {"2S3M4D2N3M1S", "ACGTACGTA", 112},
    };
    for (const Case& c : cases) {
        RecordPtr b = makeRecord("r", 100, c.cigar, c.seq);
        EXPECT_EQ(bam1_ref_end(b.get(), bam1_cigar(b.get())), c.end) << c.cigar;
    }
    RecordPtr none = makeRecord("r", 100, "", "ACGT");
    EXPECT_EQ(bam1_ref_end(none.get(), bam1_cigar(none.get())), 100);
    // Without a CIGAR the reference end equals the position, but the record end still counts one
    // base.
    EXPECT_EQ(bam1_record_end(none.get()), 101);
}

// The result is a bit set: 1 for a CIGAR that disagrees with the sequence length, 2 for a bad
// shape, 4 for an N operation and 8 for no reference bases covered.
TEST(BamRecordTest, ShapeFlags) {
    struct Case {
        const char* cigar;
        bool bad;
    } cases[] = {
        {"2S10M", false}, {"3I10M", false}, {"10M2H", false}, {"2H2S10M", false},
        {"10M2S3M", true}, {"3D10M", true}, {"5M0M5M", true}, {"5M2I2D5M", true},
        {"10M1P", true},   {"1P10M", false}, {"4S4H", true},   {"5M2D5M", false},
        {"2H5M2H", false}, {"5M1H5M", true},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> cg = parseCigar(c.cigar);
        // The sequence is made as long as the CIGAR asks for, so bit 1 stays clear and the table
        // tests shape alone.
        std::string seq(size_t(cigar_query_length(cg.data(), int(cg.size()))), 'A');
        RecordPtr b = makeRecord("r", 100, c.cigar, seq);
        int f = cigar_shape_flags(b.get(), bam1_cigar(b.get()));
        EXPECT_EQ((f & 2) != 0, c.bad) << c.cigar;
        EXPECT_EQ(f & 1, 0) << c.cigar;
    }
    RecordPtr n = makeRecord("r", 100, "5M100N5M", "ACGTACGTAC");
    EXPECT_EQ(cigar_shape_flags(n.get(), bam1_cigar(n.get())), 4);
    RecordPtr len = makeRecord("r", 100, "5M", "ACGTACGTAC");
    EXPECT_EQ(cigar_shape_flags(len.get(), bam1_cigar(len.get())), 1);
    RecordPtr ins = makeRecord("r", 100, "2S3I", "ACGTA");
    EXPECT_EQ(cigar_shape_flags(ins.get(), bam1_cigar(ins.get())) & 8, 8);
    RecordPtr empty = makeRecord("r", 100, "", "ACGT");
    // An empty CIGAR is a bad shape, covers no reference and uses 0 of the 4 bases, so three bits
    // are set at once.
    EXPECT_EQ(cigar_shape_flags(empty.get(), bam1_cigar(empty.get())), 2 | 8 | 1);
}

TEST(BamRecordTest, ExtendedFlagsAndLetters) {
    char buf[32];
    // Letters run from the highest bit to the lowest: 0x63 is 0x40 + 0x20 + 0x2 + 0x1, shown as 1,
    // R, P and p. Plain flags give 12 characters; a bit above 0xFFFF switches to the 23-character
    // form.
    flag_to_abbrev(0x63, buf);
    EXPECT_STREQ(buf, "-----1R---Pp");
    flag_to_abbrev(0x1 | 0x2 | 0x20 | 0x40 | 0x10000, buf);
    EXPECT_STREQ(buf, "------b---------1R---Pp");
    EXPECT_EQ(strlen(buf), 23u);
    flag_to_abbrev(0x7FFFFF, buf);
    EXPECT_STREQ(buf, "zNC0nMb----Sdqs21RrUuPp");

    RecordPtr b = makeRecord("r", 100, "5M100N5M", "ACGTACGTAC");
    b->core.flag = BAM_FPAIRED;
    b->core.next_refID = 1;
    b->core.mapq = 0;
    // The extended flags are returned in the low bits and shifted up by 16 to match the READ_F
    // constants. The mate is on reference 1 and the read on 0, which makes it a bad mate.
    EXPECT_EQ(bam1_extended_flags(b.get()) << 16, READ_FBADMATE | READ_FZEROMAPQUAL | READ_FNCIGAR);
    b->core.mapq = 255;
    // next_refID still names another reference, but with the mate unmapped that no longer counts
    // as a bad mate.
    b->core.flag = BAM_FPAIRED | BAM_FMUNMAP;
    EXPECT_EQ(bam1_extended_flags(b.get()) << 16, READ_FNOMAPQUAL | READ_FNCIGAR);
    RecordPtr bad = makeRecord("r", 100, "3D10M", std::string(10, 'A'));
    EXPECT_EQ(bam1_extended_flags(bad.get()) << 16, READ_FBADCIGAR);
    bad->core.flag = BAM_FUNMAP;
    // An unmapped record gets no extended flags, even though its CIGAR is still the bad one.
    EXPECT_EQ(bam1_extended_flags(bad.get()), 0u);
    RecordPtr mism = makeRecord("r", 100, "5M", std::string(10, 'A'));
    EXPECT_EQ(bam1_extended_flags(mism.get()) << 16, READ_FMALFORMED_NCIGAR);
    RecordPtr zero = makeRecord("r", 100, "4S", "ACGT");
    EXPECT_EQ(bam1_extended_flags(zero.get()) << 16, READ_FBADCIGAR | READ_FZEROREFLEN);
}

TEST(BamRecordTest, BaseCoding) {
    uint8_t packed[8];
    bam1_seq_encode(5, packed, "ACGTN", false);
    char out[32] = {0};
    // The last argument asks for the reverse complement: ACGTN read backwards and complemented is
    // NACGT.
    bam1_seq_decode(5, packed, out, true);
    EXPECT_EQ(std::string(out, 5), "NACGT");
    const std::string all = "=acmgrsvtwyhkdbnACMGRSVTWYHKDBN";
    std::vector<uint8_t> p(all.size());
    bam1_seq_encode(int(all.size()), p.data(), all.c_str(), false);
    std::string dec(all.size(), ' ');
    bam1_seq_decode(int(all.size()), p.data(), &dec[0], false);
    EXPECT_EQ(dec, "=ACMGRSVTWYHKDBNACMGRSVTWYHKDBN");
    bam1_seq_encode(3, packed, "AUx", false);
    bam1_seq_decode(3, packed, out, false);
    // Letters without a code of their own, here U and x, are stored as N.
    EXPECT_EQ(std::string(out, 3), "ANN");
    bam1_seq_encode(7, packed, "AACGTMR", true);
    bam1_seq_decode(7, packed, out, false);
    EXPECT_EQ(std::string(out, 7), "YKACGTT");
    // Seven bases fill three and a half bytes; the unused low half of the fourth must be 0, so
    // that equal sequences have equal bytes.
    EXPECT_EQ(packed[3] & 0xf, 0);
}

TEST(BamRecordTest, PairsAndInsertSize) {
    // The forward read starts at 100 and the reverse mate ends at 300, which gives 200. Seen from
    // the reverse read the size is the same with a minus sign. Two forward reads both starting at
    // 100, reads on different references and an unmapped read give 0.
    EXPECT_EQ(calc_insert_size(0, 0, 100, 200, 0, BAM_FREVERSE, 150, 300), 200);
    EXPECT_EQ(calc_insert_size(0, BAM_FREVERSE, 150, 300, 0, 0, 100, 200), -200);
    EXPECT_EQ(calc_insert_size(0, 0, 100, 200, 0, 0, 100, 250), 0);
    EXPECT_EQ(calc_insert_size(0, 0, 100, 200, 1, 0, 100, 250), 0);
    EXPECT_EQ(calc_insert_size(0, BAM_FUNMAP, 100, 200, 0, 0, 150, 250), 0);
    uint16_t a = BAM_FREVERSE | BAM_FMUNMAP, b = BAM_FUNMAP | BAM_FMREVERSE;
    sync_mate_flags(&a, &b);
    EXPECT_EQ(a, BAM_FREVERSE | BAM_FMUNMAP);
    EXPECT_EQ(b, BAM_FUNMAP | BAM_FMREVERSE);
    // Mate bits are cleared as well as set: a is mapped and forward, so b loses both of its stale
    // mate bits.
    a = 0;
    b = BAM_FMUNMAP | BAM_FMREVERSE;
    sync_mate_flags(&a, &b);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(b, 0);
}

TEST(BamRecordTest, CompareLevelsAndTags) {
    RecordPtr a = makeRecord("r1", 100, "4M", "ACGT");
    RecordPtr b = makeRecord("r1", 100, "4M", "ACGT");
    EXPECT_EQ(bam1_compare(a.get(), b.get(), 4, nullptr, nullptr, false, 0), 0);
    // A refID of -1 sorts after the real references, so a comes first. The position result is also
    // stored through the int pointer, and passing true leaves the position out of the comparison.
    b->core.refID = -1;
    int core = 0;
    EXPECT_LT(bam1_compare(a.get(), b.get(), 0, nullptr, &core, false, 0), 0);
    EXPECT_LT(core, 0);
    EXPECT_EQ(bam1_compare(a.get(), b.get(), 0, nullptr, nullptr, true, 0), 0);
    b->core.refID = 0;
    b->core.flag = BAM_FREVERSE;
    EXPECT_LT(bam1_compare(a.get(), b.get(), 0, nullptr, nullptr, false, 0), 0);
    b->core.flag = BAM_FDUP;
    EXPECT_NE(bam1_core_compare(a.get(), b.get(), false, 0), 0);
    // The last argument masks out flag bits, so records that differ only in the duplicate bit
    // compare equal.
    EXPECT_EQ(bam1_core_compare(a.get(), b.get(), false, BAM_FDUP), 0);
    b->core.flag = 0;
    // Tag list: the record that has the tag sorts after.
    const uint8_t v = 3;
    bam1_aux_add(b.get(), "XT", 'C', 1, &v);
    std::vector<std::string> tags = {"XT"};
    EXPECT_LT(bam1_compare(a.get(), b.get(), 2, &tags, nullptr, false, 0), 0);
    EXPECT_GT(bam1_compare(b.get(), a.get(), 2, &tags, nullptr, false, 0), 0);
    std::vector<std::string> empty;
    EXPECT_EQ(bam1_compare(a.get(), b.get(), 2, &empty, nullptr, false, 0), 0);
    // At level 4 the tag list works the other way round: it names tags to leave out. XT is the
    // only difference, so the records are equal with the list and unequal without it.
    EXPECT_EQ(bam1_compare(a.get(), b.get(), 4, &tags, nullptr, false, 0), 0);
    EXPECT_LT(bam1_compare(a.get(), b.get(), 4, nullptr, nullptr, false, 0), 0);
    // Normalised CIGARs: 2M2M equals 4M, =/X become M.
    RecordPtr c = makeRecord("r1", 100, "2=2X", "ACGT");
    EXPECT_NE(bam1_compare(a.get(), c.get(), 1, nullptr, nullptr, false, 0), 0);
    // The argument that carries ignored flag bits also carries this high bit, which asks for
    // normalised CIGARs.
    EXPECT_EQ(bam1_compare(a.get(), c.get(), 1, nullptr, nullptr, false, 0x40000000u), 0);
    // A BI tag shorter than the read is corrupt.
    const uint8_t bi[] = "AB";
    bam1_aux_add(a.get(), "BI", 'Z', 3, bi);
    std::vector<std::string> biTags = {"BI"};
    EXPECT_THROW(bam1_compare(a.get(), b.get(), 2, &biTags, nullptr, false, 0), RuntimeError);
}

TEST(BamRecordTest, CloneAssignFillValidate) {
    RecordPtr a = makeRecord("read7", 100, "4M", "ACGT", std::string("XBC\x05", 4));
    a->cached_end = 104;
    RecordPtr c(bam1_clone(a.get()));
    // A clone drops the cached end and allocates just the bytes it needs, whereas bam1_assign
    // copies the cached end and rounds the capacity up to a power of two.
    EXPECT_EQ(c->cached_end, 0);
    EXPECT_EQ(c->data_cap, a->data_len);
    EXPECT_EQ(bam1_compare(a.get(), c.get(), 5, nullptr, nullptr, false, 0), 0);
    RecordPtr d(bam1_init());
    bam1_assign(d.get(), a.get());
    EXPECT_EQ(d->cached_end, 104);
    EXPECT_EQ(d->data_cap & (d->data_cap - 1), 0);
    EXPECT_EQ(memcmp(d->data, a->data, size_t(a->data_len)), 0);
    EXPECT_EQ(a->core.bin, 4681);
    bam_header_t h = {};
    h.n_ref = 1;
    EXPECT_TRUE(bam1_validate(&h, a.get()));
    // The header has one reference, so 0 is the only valid index and 1 is out of range, while -1
    // for no mate is accepted.
    a->core.next_refID = 1;
    EXPECT_FALSE(bam1_validate(&h, a.get()));
    a->core.next_refID = -1;
    // A NUL inside "read7" makes the name shorter than its stored length, which is refused even
    // without a header to check against.
    a->data[2] = 0;
    EXPECT_FALSE(bam1_validate(nullptr, a.get()));
    RecordPtr qless(bam1_init());
    uint32_t cg = 4 << 4;
    // The range 16383 to 16385 crosses a 16 KiB boundary, so no smallest bin holds it and it gets
    // bin 585 one level up. The null quality pointer fills the qualities with 0xff.
    bam1_fill(qless.get(), "q", 1, 0, 0, 16383, 16385, 0, 1, &cg, -1, -1, 0, 4, "ACGT", nullptr, 0, nullptr);
    EXPECT_EQ(bam1_qual(qless.get())[0], 0xff);
    EXPECT_EQ(qless->core.bin, 585);
}

TEST(BamRecordTest, PrintForms) {
    char n0[] = "chr1";
    char* names[] = {n0};
    RecordPtr a = makeRecord("r1", 99, "2S2M", "ACGT", std::string("XBC\x05", 4));
    char buf[512];
    bam1_print(a.get(), buf, sizeof(buf), 0, names, 1);
    // Position 99 is printed 1-based as 100. The 2M ends at 101, exclusive and 0-based, and is
    // printed as 102.
    EXPECT_STREQ(buf, "chr1 100 102 0 r1 60 * 0 0");
    bam1_print(a.get(), buf, sizeof(buf), 2, names, 1);
    EXPECT_STREQ(buf, "r1\t0\tchr1\t100\t60\t2S2M\t*\t0\t0\tACGT\t????\tXB:i:5");
    a->core.bin = 1;
    bam1_print(a.get(), buf, sizeof(buf), 2, names, 1);
    // The stored bin is printed only when it disagrees with the one worked out from the position.
    EXPECT_STREQ(buf, "r1\t0\tchr1\t100\t60\t2S2M\t*\t0\t0\tACGT\t????\tXB:i:5\tbin=1(!)");
    // At the top of the coordinate range the 1-based values printed pass
    // 2^31 - 1 (the end is exclusive) without overflowing.
    RecordPtr top = makeRecord("t", INT32_MAX - 2, "2M", "AC");
    top->core.next_pos = INT32_MAX - 1;
    bam1_print(top.get(), buf, sizeof(buf), 0, names, 1);
    EXPECT_STREQ(buf, "chr1 2147483646 2147483648 0 t 60 * 2147483647 0");
    bam1_print(top.get(), buf, sizeof(buf), 1, names, 1);
    EXPECT_STREQ(buf, "t\t0\tchr1\t2147483646\t60\t2M\t*\t2147483647\t0\tAC\t??");
    a->core.refID = 3;
    EXPECT_STREQ(contig_name_of(names, 1, 3), "INVALID_TID");
    bam1_print(a.get(), buf, 10, 0, names, 1);
    // Output is cut to fit: a size of 10 leaves 9 characters and the NUL.
    EXPECT_EQ(strlen(buf), 9u);
}

TEST(BamRecordTest, RemoveBackOps) {
    // 4M2B3M: the last two bases of the 4M overlap the first two of the 3M.
    RecordPtr b = makeRecord("r", 100, "4M2B3M", "ACGTGTA");
    uint8_t* q = bam1_qual(b.get());
    const uint8_t quals[] = {30, 30, 20, 30, 10, 30, 30};
    memcpy(q, quals, 7);
    ASSERT_EQ(bam1_remove_back_ops(b.get()), 0);
    EXPECT_EQ(b->core.n_cigar_op, 1);
    EXPECT_EQ(bam1_cigar(b.get())[0], (5u << 4) | BAM_CMATCH);
    EXPECT_EQ(b->core.l_seq, 5);
    char out[8];
    bam1_seq_decode(5, bam1_seq(b.get()), out, false);
    EXPECT_EQ(std::string(out, 5), "ACGTA");
    // Where the bases overlap the higher quality is kept: G has 20 in the first part and 10 in the
    // second, so 20 stays. The length becomes 4 - 2 + 3 = 5.
    EXPECT_EQ(std::vector<uint8_t>(bam1_qual(b.get()), bam1_qual(b.get()) + 5),
              (std::vector<uint8_t>{30, 30, 20, 30, 30}));
    RecordPtr lead = makeRecord("r", 100, "2B4M", "ACGT");
    // A leading B has nothing to step back over, so the call fails and marks the record unmapped.
    EXPECT_EQ(bam1_remove_back_ops(lead.get()), -1);
    EXPECT_TRUE(lead->core.flag & BAM_FUNMAP);
}

TEST(BamRecordTest, Headers) {
    bam_header_t* h = static_cast<bam_header_t*>(calloc(1, sizeof(bam_header_t)));
    h->n_ref = 2;
    h->ref_name = static_cast<char**>(calloc(2, sizeof(char*)));
    h->ref_len = static_cast<uint32_t*>(calloc(2, sizeof(uint32_t)));
    h->ref_name[0] = strdup("a");
    h->ref_name[1] = strdup("b");
    h->ref_len[0] = 10;
    h->ref_len[1] = 20;
    h->text = strdup("@HD\n");
    h->l_text = 4;
    bam_header_t* d = bam_header_dup(h);
    EXPECT_EQ(bam_header_compare(h, d), 0);
    d->ref_len[1] = 21;
    EXPECT_LT(bam_header_compare(h, d), 0);
    EXPECT_STREQ(d->text, "@HD\n");
    bam_header_t none = {};
    EXPECT_LT(bam_header_compare(&none, h), 0);
    EXPECT_EQ(bam_header_compare(&none, &none), 0);
    // bam_header_free releases what the header points to but not the struct, which is why both
    // structs are freed separately and the strings come from strdup.
    bam_header_free(h);
    free(h);
    bam_header_free(d);
    free(d);
}

// '=' bases stand for the reference base at their aligned position; an odd
// length's padding nibble is no '='.
TEST(BamRecordBases, RefEqualBasesTakeTheReferenceBase) {
    const std::string ref = "TTACGTACGTAC";  // from position 0
    RecordPtr plain = makeRecord("p", 2, "5M", "ACGTA");
    EXPECT_FALSE(bam1_has_ref_equal(plain.get()));
    // 1S2M1I1D2M1S over ref 2..7: M at 2,3 then 5,6 (4 deleted).
    RecordPtr b = makeRecord("e", 2, "1S2M1I1D2M1S", "==C===G");
    ASSERT_TRUE(bam1_has_ref_equal(b.get()));
    // Counts each '=' that was replaced, including those that became N: the clip, the insertion
    // and three aligned ones make 5. The C already present is not counted.
    EXPECT_EQ(bam1_resolve_ref_equal(b.get(), ref.data(), 0, int64_t(ref.size())), 5);
    std::string got(7, ' ');
    bam1_seq_decode(7, bam1_seq(b.get()), &got[0], false);
    // The clipped '=' and the inserted one have no reference base: N.
    EXPECT_EQ(got, "NACNTAG");
    EXPECT_FALSE(bam1_has_ref_equal(b.get()));
    // Past the fetched reference: N.
    RecordPtr far = makeRecord("f", 10, "3M", "===");
    EXPECT_EQ(bam1_resolve_ref_equal(far.get(), ref.data(), 0, int64_t(ref.size())), 3);
    std::string f(3, ' ');
    bam1_seq_decode(3, bam1_seq(far.get()), &f[0], false);
    EXPECT_EQ(f, "ACN");
}

// A CIGAR past the record's 16-bit count: the file form keeps it in CG
// behind "<l_seq>S<span>N", and reading takes it back out.
TEST(BamRecordTest, LongCigarMovesToAndFromTheCgTag) {
    const int n = 70000;
    std::vector<uint32_t> ops;
    // The operations alternate and have length 1, so no neighbours can be merged; 70000 of them
    // exceed the 65535 that 16 bits can hold.
    for (int i = 0; i < n; ++i) ops.push_back(1u << 4 | (i % 2 ? BAM_CDIFF : BAM_CEQUAL));
    std::string seq(size_t(n), 'A');
    std::vector<uint8_t> qual(size_t(n), 30);
    BamRecordPtr b(bam1_init());
    ASSERT_EQ(bam1_fill(b.get(), "long", 4, 0, 0, 100, 100 + n, 60, n, ops.data(), -1, -1, 0, n, seq.c_str(),
                        qual.data(), 0, nullptr),
              0);
    const char* why = nullptr;
    EXPECT_EQ(bam1_cigar_from_cg(b.get(), &why), 0);  // not in the file form
    ASSERT_EQ(bam1_cigar_to_cg(b.get()), 1);
    ASSERT_EQ(b->core.n_cigar_op, 2u);
    EXPECT_EQ(bam1_cigar(b.get())[0], uint32_t(n) << 4 | BAM_CSOFT_CLIP);
    EXPECT_EQ(bam1_cigar(b.get())[1], uint32_t(n) << 4 | BAM_CREF_SKIP);
    ASSERT_NE(bam1_aux_find(b.get(), "CG"), nullptr);
    EXPECT_EQ(bam1_qual(b.get())[n - 1], 30);
    // Cloned while the record is still in the file form, because b is turned back next and the
    // refusal check needs a placeholder to spoil.
    BamRecordPtr copy(bam1_clone(b.get()));
    ASSERT_EQ(bam1_cigar_from_cg(b.get(), &why), 1);
    ASSERT_EQ(b->core.n_cigar_op, uint32_t(n));
    EXPECT_EQ(std::vector<uint32_t>(bam1_cigar(b.get()), bam1_cigar(b.get()) + n), ops);
    EXPECT_EQ(bam1_aux_find(b.get(), "CG"), nullptr);
    EXPECT_EQ(b->aux_len, 0);
    // Both ends of the qualities are checked, because they lie behind the CIGAR words and have to
    // move whenever the number of words changes.
    EXPECT_EQ(bam1_qual(b.get())[0], 30);
    EXPECT_EQ(bam1_qual(b.get())[n - 1], 30);
    EXPECT_EQ(bam1_cigar_to_cg(b.get()), 1);  // and back again
    // A placeholder whose N spans other than the CG's operations is refused.
    bam1_cigar(copy.get())[1] = uint32_t(n + 1) << 4 | BAM_CREF_SKIP;
    EXPECT_EQ(bam1_cigar_from_cg(copy.get(), &why), -1);
    ASSERT_NE(why, nullptr);
    EXPECT_NE(std::string(why).find("CG tag spans"), std::string::npos);
}
