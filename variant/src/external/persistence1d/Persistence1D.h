// Local minima of a one-dimensional series ranked by persistence. Sweeping
// the values from the lowest up, every local minimum starts a component of
// neighbouring indices; where two meet, the one with the higher minimum ends
// and is paired with that index (the maximum between them). The component
// of the global minimum never ends.
#pragma once

#include <cstdint>
#include <vector>

namespace p1d {

struct IndexValue {
    int32_t Index;
    float Value;
};

struct Component {
    int32_t LeftEdge;
    int32_t RightEdge;
    int32_t MinimumIndex;
    float MinimumValue;
    bool Alive;
};

struct ExtremaPair {
    int32_t MinimumIndex;
    int32_t MaximumIndex;
    float Persistence;
};

class Persistence1D {
public:
    // One sort and one linear sweep; an empty series is not run.
    void ComputePersistence(const std::vector<float>& values);
    // The index of the global minimum (component 0's), -1 before a run;
    // flag unused.
    int32_t GetGlobalMinimumIndex(bool flag = false) const;

    std::vector<float> Values;
    std::vector<IndexValue> OrderedValues;  // by value, then index
    // Exact only at the edges of components, the only entries read.
    std::vector<int32_t> ComponentOfIndex;
    std::vector<Component> Components;
    std::vector<ExtremaPair> ExtremaPairs;  // by persistence, then minimum index
    int32_t ComponentCount = 0;

private:
    void create(int32_t i, float v);
    void extend(int32_t component, int32_t i);
    void mergeAt(int32_t i, float v, int32_t left, int32_t right);
    template <class T>
    static void push(std::vector<T>& list, const T& item);
};

}  // namespace p1d
