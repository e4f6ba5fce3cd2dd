/*
 * Turns an edge list into vertex groups with Boost's connected_components.
 */
#include "algo/umi/cluster/UmiGraph.h"

#include <algorithm>
#include <boost/graph/adjacency_list.hpp>
#include <boost/graph/connected_components.hpp>

int getConnectedComponents(const std::deque<std::pair<int, int>>& edges, std::vector<std::vector<int>>& components) {
    components.clear();
    if (edges.empty()) return 0;
    int top = 0;
    // Indices must not be negative. One below the largest that occurs in no edge still forms a
    // component: the single edge (0, 2) yields {0, 2} and {1}.
    for (const auto& e : edges) top = std::max(top, std::max(e.first, e.second));
    typedef boost::adjacency_list<boost::vecS, boost::vecS, boost::undirectedS> Graph;
    Graph g(size_t(top) + 1);
    for (const auto& e : edges) boost::add_edge(size_t(e.first), size_t(e.second), g);
    std::vector<int> comp(size_t(top) + 1);
    const int n = boost::connected_components(g, comp.data());
    components.resize(size_t(n));
    // Ascending visits keep the lists sorted.
    for (size_t v = 0; v < comp.size(); ++v) components[size_t(comp[v])].push_back(int(v));
    return n;
}
