/*
 * Passes on the given read when it is neither secondary nor supplementary and bears the target's
 * name, and otherwise returns null.
 */
#include "algo/sv/MainReadFilter.h"

#include <cstring>

#include "readdata/reads/Read.h"

Read* MainReadFilter::apply(Read* read) {
    if (read->flag & (0x100 | 0x800)) return nullptr;
    return strcmp(read->qname, target_->qname) == 0 ? read : nullptr;
}

std::unique_ptr<ReadTransform> MainReadFilter::clone(FAHandle*) const {
    return std::make_unique<MainReadFilter>(target_);
}
