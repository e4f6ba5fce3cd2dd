// Ownership in the driver and the algos, checked when this file compiles: the
// driver's options own their objects through std::unique_ptr (nothing is
// freed by hand), owners cannot be copied, and factories and clones hand what
// they make over as a std::unique_ptr.
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "algo/algo/Algo.h"
#include "algo/algo/AlgoReadCache.h"
#include "algo/annotator/Annotator.h"
#include "algo/annotator/RawData.h"
#include "algo/assembler/sw/SWEngine.h"
#include "algo/qcal/OutputReadFilters.h"
#include "algo/qcal/ReadWriterAlgo.h"
#include "algo/vcalgo/VariantCallAlgo.h"
#include "algo/vcall/HaplotypeBamWriter.h"
#include "algo/vcall/pairhmm/PairHMM.h"
#include "driver/DriverOptions.h"
#include "driver/HelpTopics.h"
#include "readdata/bam/BamHandle.h"
#include "readdata/bam/ReadGroupModifier.h"
#include "readdata/genome/FAHandle.h"
#include "readdata/genome/IntervalList.h"
#include "readdata/reads/ReadCache.h"
#include "readdata/reads/ReadFilter.h"

namespace {

// Takes the type as variadic arguments so that one with commas between template arguments still
// passes as a whole. Copy construction and copy assignment must both be missing, since either one
// would leave two owners of one object.
#define NOT_COPYABLE(...)                                                                     \
    static_assert(!std::is_copy_constructible<__VA_ARGS__>::value &&                          \
                      !std::is_copy_assignable<__VA_ARGS__>::value,                           \
                  #__VA_ARGS__ " owns what it points to and must not be copied")

// decltype looks at the call's type without running it. The match is exact: a raw pointer, a
// std::shared_ptr or a reference to a std::unique_ptr stops the build.
#define HANDS_OVER(call, T)                                                                   \
    static_assert(std::is_same<decltype(call), std::unique_ptr<T>>::value,                    \
                  #call " must hand over a std::unique_ptr<" #T ">")

// decltype of a member named through its class gives the declared type and needs no object. A
// change of owner type therefore has to be made here too.
#define OWNS(member, ...)                                                                     \
    static_assert(std::is_same<decltype(member), __VA_ARGS__>::value,                         \
                  #member " must own through " #__VA_ARGS__)

// What the driver opens for the run.
NOT_COPYABLE(DriverOptions);
OWNS(DriverOptions::intervals, std::unique_ptr<IntervalList>);
OWNS(DriverOptions::referenceHandle, std::unique_ptr<FAHandle>);
// The vector's elements are owners themselves, so removing an element or clearing the vector frees
// the handle with it.
OWNS(DriverOptions::inputHandles, std::vector<std::unique_ptr<BAMHandle>>);
OWNS(DriverOptions::readCache, std::unique_ptr<ReadCache>);
OWNS(DriverOptions::readFilters, std::vector<std::unique_ptr<ReadFilter>>);
OWNS(DriverOptions::readGroupModifiers, std::vector<std::unique_ptr<ReadGroupModifier>>);

// Owners among the algos.
NOT_COPYABLE(Algo);
NOT_COPYABLE(Algo::Engine);
NOT_COPYABLE(AlgoReadCache);
NOT_COPYABLE(ReadWriterAlgo);
NOT_COPYABLE(ReadWriterAlgo::Engine);
NOT_COPYABLE(VariantCallAlgo);
NOT_COPYABLE(VariantCallAlgo::Engine);
NOT_COPYABLE(PairHMM);

// Factories and clones.
HANDS_OVER(std::declval<AlgoBuilder&>().create(std::declval<const AlgoContext&>(), 0, nullptr), Algo);
HANDS_OVER(printAlgoHelp(std::declval<const AlgoContext&>(), 0, nullptr), Algo);
// The arguments here and below only pick the function to look at. No call is made, so the empty
// strings never reach it.
HANDS_OVER(parseReadFilterSpec(""), ReadFilter);
HANDS_OVER(createOutputReadFilter("", "", ""), ReadFilter);
// std::declval stands for an object without constructing one. Being a const reference here, it
// also requires that clone can be called on a const cache.
HANDS_OVER(std::declval<const AlgoReadCache&>().clone(std::declval<const AlgoContext&>()), AlgoReadCache);
HANDS_OVER(std::declval<AnnotatorBuilder&>().create(false), Annotator);
HANDS_OVER(std::declval<AnnotatorBuilder&>().createRawData(""), Annotator::RawData);
HANDS_OVER(MedianRawData::create(""), Annotator::RawData);
HANDS_OVER(SMITHWATERMAN::SWEngine::make(""), SMITHWATERMAN::SWEngine);
HANDS_OVER(std::declval<const SMITHWATERMAN::SWEngine&>().clone(), SMITHWATERMAN::SWEngine);
HANDS_OVER(createPairHMMEngine(""), PairHMM::Engine);

}  // namespace
