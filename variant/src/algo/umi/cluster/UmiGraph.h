// Graph helpers of barcode grouping, also used by duplicate marking.
#pragma once

#include <deque>
#include <utility>
#include <vector>

// Connected components of the undirected graph with vertices 0 .. the largest
// index in edges: components[k] lists its vertices in ascending order, and
// components are numbered in the order of their lowest vertex. Returns their
// number (0, with components cleared, for no edges).
int getConnectedComponents(const std::deque<std::pair<int, int>>& edges, std::vector<std::vector<int>>& components);
