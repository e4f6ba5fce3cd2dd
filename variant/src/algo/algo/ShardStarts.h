// The mark of an algo whose output near a shard start can follow where the
// shard begins: it finds its regions from a fixed lead of loci before the
// shard, so a --shard part that begins where no shard of a run without
// --shard begins is warned about.
#pragma once

class FollowsShardStarts {
public:
    virtual ~FollowsShardStarts() = default;
};
