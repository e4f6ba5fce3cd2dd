// Training of the fitted-rate UMI error models from chunk files: the
// families of each file's UMI groups become the models' training data, up to
// each model's read limit, and the models are then fitted.
#pragma once

#include <memory>
#include <vector>

#include "algo/umi/model/UmiErrorModel.h"
#include "readdata/bam/BamChunkImpl.h"

class ClusterUmiReads;
class UMIParam;
class thread_coop;

namespace UMI_MODEL {

// Creates and trains a base model (flag bit 0) in *base and an indel model
// (bit 1) in *indel, each only when its slot is empty; a model already there
// is neither fed nor trained. The files are read in order until every model
// created here has reached its read limit. Families of at least two reads
// whose first read is mapped are offered to the models; with duplex not 0
// groups of strand 2 are skipped; reads without a tag value are skipped and
// counted by the reader. Prints "Training used %ld reads, active %ld reads".
// The trained models keep no training data (their reads are released).
void trainFromChunkFiles(const UMIParam& param, const ClusterUmiReads* clusterer,
                         std::unique_ptr<UMIBaseErrorModel>* base, std::unique_ptr<UMIIndelErrorModel>* indel,
                         int flags, const std::vector<MultiChunkFileInfo>& files, thread_coop* pool);

}  // namespace UMI_MODEL
