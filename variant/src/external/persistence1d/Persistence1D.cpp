/*
 * Ranks local minima by adding indexes in ascending order of value. ComputePersistence sorts them,
 * then for each looks up the neighbours in ComponentOfIndex and calls create when none has a
 * component, extend when one has, mergeAt when both have. These three keep Components and
 * ComponentOfIndex in step, and mergeAt also records the pairs, which are sorted once the sweep is
 * over. GetGlobalMinimumIndex relies on the first create being for the lowest value.
 */
#include "external/persistence1d/Persistence1D.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace p1d {

namespace {

// Ascending with NaN after every number, so that the orders stay strict weak.
bool lessNanLast(float a, float b) {
    if (std::isnan(a) || std::isnan(b)) return !std::isnan(a) && std::isnan(b);
    return a < b;
}

}  // namespace

template <class T>
void Persistence1D::push(std::vector<T>& list, const T& item) {
    // Capacities grow 0, 1, 3, 7; the added one gets an empty list started. A reference into the
    // list itself would dangle after the reserve, so callers pass temporaries.
    if (list.size() == list.capacity()) list.reserve(list.capacity() * 2 + 1);
    list.push_back(item);
}

void Persistence1D::create(int32_t i, float v) {
    push(Components, Component{i, i, i, v, true});
    ComponentOfIndex[size_t(i)] = ComponentCount++;
}

void Persistence1D::extend(int32_t c, int32_t i) {
    Component& comp = Components[size_t(c)];
    if (comp.LeftEdge == i + 1) comp.LeftEdge = i;
    else if (comp.RightEdge == i - 1) comp.RightEdge = i;
    ComponentOfIndex[size_t(i)] = c;
}

// For the values 1, 5, 3 index 1 comes last and joins component 0 (minimum 1) and component 1
// (minimum 3): the pair is minimum index 2, maximum index 1, persistence 5 - 3 = 2, and component
// 0 goes on.
void Persistence1D::mergeAt(int32_t i, float v, int32_t left, int32_t right) {
    const Component& l = Components[size_t(left)];
    const Component& r = Components[size_t(right)];
    const int32_t higher = l.MinimumValue > r.MinimumValue ? left : right;
    const int32_t m = Components[size_t(higher)].MinimumIndex;
    const float vm = Values[size_t(m)];
    if (v < vm || (v == vm && m >= i)) push(ExtremaPairs, ExtremaPair{i, m, vm - v});
    else push(ExtremaPairs, ExtremaPair{m, i, v - vm});
    int32_t survivor, other;
    // With equal minima the left component has the lower number, because ties are swept by index,
    // and it survives.
    if (l.MinimumValue < r.MinimumValue || (l.MinimumValue == r.MinimumValue && left < right)) {
        survivor = left;
        other = right;
    } else {
        survivor = right;
        other = left;
    }
    Component& s = Components[size_t(survivor)];
    Component& o = Components[size_t(other)];
    o.Alive = false;
    // Relabelling two edges instead of the whole span keeps the cost of a merge constant.
    ComponentOfIndex[size_t(o.LeftEdge)] = survivor;
    ComponentOfIndex[size_t(o.RightEdge)] = survivor;
    if (o.MinimumIndex < s.MinimumIndex) s.LeftEdge = o.LeftEdge;
    else s.RightEdge = o.RightEdge;
    ComponentOfIndex[size_t(i)] = survivor;
}

void Persistence1D::ComputePersistence(const std::vector<float>& values) {
    if (values.empty()) return;
    Values = values;
    const int32_t n = int32_t(values.size());
    ComponentOfIndex.assign(size_t(n), -1);
    Components.clear();
    ExtremaPairs.clear();
    ComponentCount = 0;
    Components.reserve(size_t(n) / 20 + 1);
    ExtremaPairs.reserve(size_t(n) / 20 + 1);
    OrderedValues.resize(size_t(n));
    for (int32_t i = 0; i < n; ++i) OrderedValues[size_t(i)] = IndexValue{i, values[size_t(i)]};
    std::sort(OrderedValues.begin(), OrderedValues.end(), [](const IndexValue& a, const IndexValue& b) {
        if (lessNanLast(a.Value, b.Value) || lessNanLast(b.Value, a.Value)) return lessNanLast(a.Value, b.Value);
        return a.Index < b.Index;
    });
    // The sweep reads ComponentOfIndex[1] for index 0, so a single value is handled apart.
    if (n == 1) {
        create(0, values[0]);
        return;
    }
    for (const IndexValue& e : OrderedValues) {
        const int32_t i = e.Index;
        if (i == 0) {
            const int32_t r = ComponentOfIndex[1];
            if (r < 0) create(0, e.Value);
            else extend(r, 0);
        } else if (i == n - 1) {
            const int32_t l = ComponentOfIndex[size_t(n - 2)];
            if (l >= 0) extend(l, i);
            else create(i, e.Value);
        } else {
            const int32_t l = ComponentOfIndex[size_t(i - 1)], r = ComponentOfIndex[size_t(i + 1)];
            if (l < 0 && r < 0) create(i, e.Value);
            else if (r < 0) extend(l, i);
            else if (l < 0) extend(r, i);
            else mergeAt(i, e.Value, l, r);
        }
    }
    std::sort(ExtremaPairs.begin(), ExtremaPairs.end(), [](const ExtremaPair& a, const ExtremaPair& b) {
        if (lessNanLast(a.Persistence, b.Persistence) || lessNanLast(b.Persistence, a.Persistence))
            return lessNanLast(a.Persistence, b.Persistence);
        return a.MinimumIndex < b.MinimumIndex;
    });
}

int32_t Persistence1D::GetGlobalMinimumIndex(bool) const {
    if (Components.empty()) return -1;  // no run
    // Component 0 holds the lowest value, so it survives each merge it takes part in.
    assert(Components.front().Alive);
    return Components.front().MinimumIndex;
}

}  // namespace p1d
