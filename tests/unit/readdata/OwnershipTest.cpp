// Ownership of the read-data classes, checked when this file compiles:
// classes that own what they point to cannot be copied (a copy would free it
// twice), and factories and clones hand what they make over as a
// std::unique_ptr.
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "readdata/bam/BamChunkImpl.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/BamIndex.h"
#include "readdata/bam/BamWriter.h"
#include "readdata/bam/BlockStream.h"
#include "readdata/bam/RawReadFilter.h"
#include "readdata/bam/ReadGroupModifier.h"
#include "readdata/bam/ReadStream.h"
#include "readdata/filters/AssignGeneReadTransform.h"
#include "readdata/filters/CorrectBarcodeReadTransform.h"
#include "readdata/filters/TrimPrimer.h"
#include "readdata/filters/TrimPrimerTransform.h"
#include "readdata/index/GenomeIndex.h"
#include "readdata/io/BGZFHandle.h"
#include "readdata/io/GzipHandle.h"
#include "readdata/io/IOHandle.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFilter.h"
#include "readdata/reads/ReadFilterRegistry.h"
#include "readdata/vcf/VCFWriter.h"
#include "readdata/vcf/VcfMerge.h"
#include "readdata/vcf/VcfRecordStream.h"

namespace {

// Variadic so that a type whose template arguments hold commas passes without extra parentheses,
// and #__VA_ARGS__ spells the whole type in the message. Both traits must be false, so a class
// that forbids just one of the two copies still stops the compile. For an abstract class the
// construction trait is false whatever its members say, which leaves the assignment trait to
// decide.
#define NOT_COPYABLE(...)                                                                     \
    static_assert(!std::is_copy_constructible<__VA_ARGS__>::value &&                          \
                      !std::is_copy_assignable<__VA_ARGS__>::value,                           \
                  #__VA_ARGS__ " owns what it points to and must not be copied")

// The table of owners.
NOT_COPYABLE(IOHandle);
NOT_COPYABLE(BGZFHandle);
NOT_COPYABLE(GzipHandle);
NOT_COPYABLE(GenomeIndex);
NOT_COPYABLE(BAMHandle);
// A nested class needs its own row: whether BAMHandle can be copied says nothing about the state
// it hands out.
NOT_COPYABLE(BAMHandle::FetchState);
NOT_COPYABLE(BamChunkImpl);
NOT_COPYABLE(BamIndexHelper);
NOT_COPYABLE(BamIndexData);
NOT_COPYABLE(ReadStream);
NOT_COPYABLE(ReadStream::FetchState);
NOT_COPYABLE(AsyncReadStream);
// A template is checked through one instantiation, here with BamCoordLess; copy operations that
// depended on the comparator would need a row for that comparator too.
NOT_COPYABLE(AggregateReadStream<BamCoordLess>);
NOT_COPYABLE(HierarchicalReadStream<BamCoordLess>);
NOT_COPYABLE(MultiChunkStream<BamCoordLess>);
NOT_COPYABLE(BlockStream);
NOT_COPYABLE(ReadWriter);
NOT_COPYABLE(ParallelReadWriter);
NOT_COPYABLE(ParallelReadWriter::Result);
NOT_COPYABLE(ParallelBamWriter);
NOT_COPYABLE(AsyncFileWriter);
NOT_COPYABLE(RawReadFilter);
NOT_COPYABLE(ReadGroupReadTransform);
NOT_COPYABLE(TrimPrimerRawReadTransform);
NOT_COPYABLE(TrimPrimer);
NOT_COPYABLE(AssignGene);
NOT_COPYABLE(CorrectBarcode);
NOT_COPYABLE(ReadCache);
NOT_COPYABLE(VCFWriter);
NOT_COPYABLE(VCFWriter::Result);
NOT_COPYABLE(VcfRecordStream);
NOT_COPYABLE(VcfRecordStream::FetchState);
NOT_COPYABLE(AsyncAggregateVcfRecordStream::RecordBuffer);
NOT_COPYABLE(VcfLineRecordHelper);

// decltype never evaluates the call, so no file is opened, and the empty names and null pointers
// just pick an overload. is_same wants the exact type: a raw pointer, a std::shared_ptr or a
// std::unique_ptr with a custom deleter fails, and so does a std::unique_ptr to a derived class,
// although it would convert.
#define HANDS_OVER(call, T)                                                                   \
    static_assert(std::is_same<decltype(call), std::unique_ptr<T>>::value,                    \
                  #call " must hand over a std::unique_ptr<" #T ">")

// The table of factories and clones.
HANDS_OVER(openIOHandle("", ""), IOHandle);
HANDS_OVER(openIOHandleGz("", ""), IOHandle);
// std::declval names an object without building one, so an abstract class or one without a default
// constructor can stand here. Where a row uses a const reference, as for GenomeIndex below, the
// method must also be const.
HANDS_OVER(std::declval<IOHandle&>().dup(), IOHandle);
HANDS_OVER(openLikeHandle(nullptr, "", ""), IOHandle);
HANDS_OVER(openOutputHandle(""), IOHandle);
HANDS_OVER(createGenomeIndex("", GenomeIndex::Param()), GenomeIndex);
HANDS_OVER(std::declval<const GenomeIndex&>().clone(), GenomeIndex);
HANDS_OVER(openBamFile("", nullptr, 0), BAMHandle);
// Five arguments led by an owning handle, against three led by a name above: both forms must
// return the same owner type.
HANDS_OVER(openBamFile(std::unique_ptr<IOHandle>(), "", "", nullptr, 0), BAMHandle);
HANDS_OVER(std::declval<BAMHandle&>().dup(), BAMHandle);
HANDS_OVER(std::declval<BAMHandle&>().newFetchState(), BAMHandle::FetchState);
HANDS_OVER(openChunkFile(""), BamChunkImpl);
HANDS_OVER(std::declval<BamChunkImpl&>().openChunk(0, 0), BamChunkImpl);
HANDS_OVER(createReadWriter("", nullptr, WriterOptions(), ""), ReadWriter);
HANDS_OVER(createParallelReadWriter("", nullptr, WriterOptions(), ""), ParallelReadWriter);
HANDS_OVER(std::declval<const RawReadFilter&>().clone(), RawReadFilter);
HANDS_OVER(std::declval<ReadHeaderModifier&>().createTransform(), RawReadFilter);
// Cloning a ReadFilter gives a ReadTransform, the type that is applied to reads, and not a second
// ReadFilter.
HANDS_OVER(std::declval<const ReadFilter&>().clone(nullptr), ReadTransform);
HANDS_OVER(makeReadFilter(""), ReadFilter);
HANDS_OVER(std::declval<ReadFilterBuilder&>().create("", ""), ReadFilter);
HANDS_OVER(std::declval<const TrimPrimer&>().clone(), TrimPrimer);
HANDS_OVER(cloneTrimPrimerAndFixmate(std::declval<const TrimPrimerAndFixmate&>()), TrimPrimerRawReadTransform);
HANDS_OVER(std::declval<const AssignGene&>().clone(), AssignGene);
HANDS_OVER(std::declval<const CorrectBarcode&>().clone(), CorrectBarcode);
HANDS_OVER(std::declval<ReadCache&>().clone(nullptr), ReadCache);
HANDS_OVER(std::declval<VCFWriter&>().clone(), VCFWriter);

}  // namespace
