// The small k-means over a read-by-feature matrix that splits the reads of a
// window into at most maxClusters groups. A matrix value is -1 (the read does
// not cover the feature), 0 (covered, allele absent) or the read's confidence
// in the allele; distances skip features either side leaves uncovered.
#pragma once

#include <cstddef>
#include <vector>

// Rows of nF doubles, row-major.
struct FeatureMatrix {
    size_t nF = 0;
    std::vector<double> values;

    size_t rows() const { return nF ? values.size() / nF : 0; }
    const double* row(size_t i) const { return values.data() + i * nF; }
};

class FeatureCluster {
public:
    FeatureCluster(int maxClusters, int maxIter, bool debug)
        : maxClusters(maxClusters), maxIter(maxIter), debug(debug) {}

    // The centers: per cluster index present in ics, the mean of the
    // non-negative values of each feature over its rows (0 when none).
    static void updateCenters(const FeatureMatrix& rows, FeatureMatrix& centers, const std::vector<int>& ics);
    // Each row to its nearest center (the first on ties); -1 and 0 without
    // centers. Returns the total distance.
    static double assign(const std::vector<double>& wt, const FeatureMatrix& rows, const FeatureMatrix& centers,
                         std::vector<int>& ics, std::vector<double>& dist);
    // Clusters by splitting uncertain centers on their most uncertain feature.
    void split(const std::vector<double>& wt, const FeatureMatrix& rows, FeatureMatrix& centers,
               std::vector<int>& ics, std::vector<double>& dist) const;
    // Clusters by adding the farthest row as a new center.
    void farthest(const std::vector<double>& wt, const FeatureMatrix& rows, FeatureMatrix& centers,
                  std::vector<int>& ics, std::vector<double>& dist) const;

    int maxClusters;
    int maxIter;
    bool debug;

private:
    // Every row in cluster 0 with its center; the total distance.
    double oneGroup(const std::vector<double>& wt, const FeatureMatrix& rows, FeatureMatrix& centers,
                    std::vector<int>& ics, std::vector<double>& dist) const;
    // k-means rounds while the total distance strictly falls.
    double refine(const std::vector<double>& wt, const FeatureMatrix& rows, FeatureMatrix& centers,
                  std::vector<int>& ics, std::vector<double>& dist, double total) const;
    void trace(const char* title, const FeatureMatrix& centers, const std::vector<int>& ics,
               const std::vector<double>& dist) const;
};

// Debug printers: "%d:%d\t" / "%d:%f\t" per entry, a newline after each
// vector or matrix row.
void printIntVector(const std::vector<int>& v);
void printDoubleVector(const std::vector<double>& v);
void printMatrix(const FeatureMatrix& m);
