#include "readdata/cram/CramCrai.h"

#include <cinttypes>
#include <cstdio>
#include <memory>
#include <string>

#include "readdata/cram/CramStream.h"
#include "readdata/io/IOHandle.h"

namespace {

cram_index_node make_root(int32_t ref_id) {
    cram_index_node n;
    n.ref_id = ref_id;
    return n;
}

}  // namespace

int cram_index_read_crai(std::vector<cram_index_node>* index, const char* cram_path) {
    if (!index->empty()) return 0;
    index->push_back(make_root(-1));
    std::vector<cram_index_node*> path{&(*index)[0]};
    std::string name = std::string(cram_path) + ".crai";
    std::unique_ptr<IOHandle> in = cram_stream_gzopen(name.c_str(), "r");
    if (!in) return -1;
    char line[4096];
    int64_t prev_container = 0;
    int32_t prev_slice_offset = 0, slice_number = 0;
    int32_t last_ref = -1;
    while (cram_stream_gets(line, sizeof line, in.get())) {
        int32_t ref_id, start, span, slice_offset, slice_size;
        int64_t container;
        if (sscanf(line, "%" SCNd32 "%" SCNd32 "%" SCNd32 "%" SCNd64 "%" SCNd32 "%" SCNd32, &ref_id, &start, &span,
                   &container, &slice_offset, &slice_size) != 6)
            continue;
        if (container == prev_container) {
            if (slice_offset != prev_slice_offset) slice_number++;
        } else {
            slice_number = 0;
        }
        prev_container = container;
        prev_slice_offset = slice_offset;
        if (ref_id < -1) {
            fprintf(stderr, "Malformed index file, refid %d\n", ref_id);
            return -1;
        }
        if (ref_id != last_ref) {
            if (index->size() < (size_t)ref_id + 2) index->resize((size_t)ref_id + 2);
            (*index)[(size_t)ref_id + 1] = make_root(ref_id);
            for (size_t i = 0; i < index->size(); ++i) (*index)[i].ref_id = (int32_t)i - 1;
            path.assign(1, &(*index)[(size_t)ref_id + 1]);
            last_ref = ref_id;
        }
        cram_index_node e;
        e.ref_id = ref_id;
        e.start = start;
        e.end = (int32_t)((int64_t)start + span - 1);
        e.slice_offset = slice_offset;
        e.slice_size = slice_size;
        e.container_offset = container;
        e.slice_number = slice_number;
        while (path.size() > 1 && (path.back()->start > e.start || path.back()->end < e.end)) path.pop_back();
        path.back()->children.push_back(std::move(e));
        path.push_back(&path.back()->children.back());
    }
    return 0;
}
