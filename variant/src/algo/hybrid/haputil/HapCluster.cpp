/*
 * Groups rows of features by a weighted k-means in which a negative value means that the feature
 * is missing. Both ways of growing the clusters start from one center over all rows, add centers,
 * and let assignment and averaging alternate until the total distance stops falling. For each row,
 * ics holds the index of its center and dist the distance to it. These and the total describe the
 * centers of the last assignment, so after a change to the centers rows must be assigned again
 * before any of them is used.
 */
#include "algo/hybrid/haputil/HapCluster.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "algo/hybrid/haputil/HapUtilCheck.h"

namespace {

// Weighted sum of absolute differences over the features known on both sides. With unit weights,
// {1, -1, 0} against {0.5, 1, 1} gives 1.5. A row that shares no known feature with a center is at
// distance 0 from it.
double distance(const std::vector<double>& wt, const double* r, const double* c, size_t nF) {
    double d = 0;
    for (size_t f = 0; f < nF; ++f)
        if (r[f] >= 0 && c[f] >= 0) d += std::fabs(r[f] - c[f]) * wt[f];
    return d;
}

}  // namespace

void printIntVector(const std::vector<int>& v) {
    for (size_t i = 0; i < v.size(); ++i) fprintf(stderr, "%d:%d\t", int(i), v[i]);
    fputc('\n', stderr);
}

void printDoubleVector(const std::vector<double>& v) {
    for (size_t i = 0; i < v.size(); ++i) fprintf(stderr, "%d:%f\t", int(i), v[i]);
    fputc('\n', stderr);
}

void printMatrix(const FeatureMatrix& m) {
    for (size_t i = 0; i < m.rows(); ++i) {
        for (size_t f = 0; f < m.nF; ++f) fprintf(stderr, "%d:%f\t", int(f), m.row(i)[f]);
        fputc('\n', stderr);
    }
}

void FeatureCluster::updateCenters(const FeatureMatrix& rows, FeatureMatrix& centers, const std::vector<int>& ics) {
    const size_t nR = rows.rows();
    HAP_CHECK(nR == ics.size(), "nR == ids.size()");
    int nC = 0;
    // The number of centers follows from the highest index in use: trailing centers without rows
    // disappear, while an empty one in the middle stays, filled with zeros.
    for (int c : ics) nC = std::max(nC, c + 1);
    const size_t nF = rows.nF;
    centers.nF = nF;
    centers.values.assign(size_t(nC) * nF, 0.0);
    // Counts are kept per center and feature, because a row adds only to the features it has;
    // values 1, -1 and 0 average to 0.5.
    std::vector<int> counts(size_t(nC) * nF, 0);
    for (size_t i = 0; i < nR; ++i) {
        if (ics[i] < 0) continue;
        const double* r = rows.row(i);
        double* c = centers.values.data() + size_t(ics[i]) * nF;
        int* n = counts.data() + size_t(ics[i]) * nF;
        for (size_t f = 0; f < nF; ++f)
            if (r[f] >= 0) {
                c[f] += r[f];
                ++n[f];
            }
    }
    // A feature unknown in all rows of a center stays at 0 and is not divided.
    for (size_t k = 0; k < centers.values.size(); ++k)
        if (counts[k]) centers.values[k] /= counts[k];
}

double FeatureCluster::assign(const std::vector<double>& wt, const FeatureMatrix& rows, const FeatureMatrix& centers,
                              std::vector<int>& ics, std::vector<double>& dist) {
    const size_t nR = rows.rows(), nC = centers.rows();
    ics.assign(nR, -1);
    dist.assign(nR, 0.0);
    double total = 0;
    for (size_t i = 0; i < nR; ++i) {
        for (size_t c = 0; c < nC; ++c) {
            const double d = distance(wt, rows.row(i), centers.row(c), rows.nF);
            // The strict comparison gives a tie to the lowest center index. Without centers the
            // index stays -1 and the distance 0.
            if (ics[i] < 0 || d < dist[i]) {
                ics[i] = int(c);
                dist[i] = d;
            }
        }
        total += dist[i];
    }
    return total;
}

void FeatureCluster::trace(const char* title, const FeatureMatrix& centers, const std::vector<int>& ics,
                           const std::vector<double>& dist) const {
    if (!debug) return;
    fputs(title, stderr);
    fputs("Center : \n", stderr);
    printMatrix(centers);
    fputs("Ics : \n", stderr);
    printIntVector(ics);
    fputs("Dist : \n", stderr);
    printDoubleVector(dist);
}

// The total passed in must belong to the current ics, since the first round is judged against it.
double FeatureCluster::refine(const std::vector<double>& wt, const FeatureMatrix& rows, FeatureMatrix& centers,
                              std::vector<int>& ics, std::vector<double>& dist, double total) const {
    for (int it = 0; it < maxIter && total != 0; ++it) {
        updateCenters(rows, centers, ics);
        const double next = assign(wt, rows, centers, ics, dist);
        const bool better = next < total;
        total = next;
        // The round that brings no gain is kept, not undone, so the returned total still matches
        // centers, ics and dist.
        if (!better) break;
    }
    return total;
}

double FeatureCluster::oneGroup(const std::vector<double>& wt, const FeatureMatrix& rows, FeatureMatrix& centers,
                                std::vector<int>& ics, std::vector<double>& dist) const {
    ics.assign(rows.rows(), 0);
    updateCenters(rows, centers, ics);
    const double total = assign(wt, rows, centers, ics, dist);
    trace("Initial as one group :\n", centers, ics, dist);
    return total;
}

// Splits a center at its most undecided feature, the one whose mean lies nearest 0.5, which suits
// features that are 0 or 1.
void FeatureCluster::split(const std::vector<double>& wt, const FeatureMatrix& rows, FeatureMatrix& centers,
                           std::vector<int>& ics, std::vector<double>& dist) const {
    const size_t nF = rows.nF;
    double total = oneGroup(wt, rows, centers, ics, dist);
    // A split whose rows all return to one center would be split again
    // forever: the splits are bounded like the k-means rounds.
    for (int splits = 0; int(centers.rows()) < maxClusters && splits < maxIter; ++splits) {
        bool any = false;
        // Taken before the loop, so centers appended in this round are not examined until the
        // next.
        const size_t nC = centers.rows();
        for (size_t c = 0; c < nC; ++c) {
            double maxErr = 0;
            int iF = -1;
            for (size_t f = 0; f < nF; ++f) {
                // Runs from 1 at a mean of 0.5 down to 0 at 0 or 1; a mean of 0.3 gives 0.6. The
                // 0.2 threshold below thus splits means between about 0.1 and 0.9.
                const double e = std::max(1 - 2 * std::fabs(centers.row(c)[f] - 0.5), 0.0);
                if (iF < 0 || e > maxErr) {
                    maxErr = e;
                    iF = int(f);
                }
            }
            if (debug) fprintf(stderr, "maxErr %f iF %d\n", maxErr, iF);
            const bool doSplit = maxErr > 0.2;
            if (debug) fprintf(stderr, "Center %d maxErr %f iF %d %s\n", int(c), maxErr, iF, doSplit ? "Split" : "Skip");
            if (!doSplit) continue;
            any = true;
            centers.values[c * nF + size_t(iF)] = 0;
            // The old center takes the 0 side and the copy the 1 side. A separate vector is needed
            // because the insert may reallocate the values it would be reading from.
            std::vector<double> copy(centers.row(c), centers.row(c) + nF);
            copy[size_t(iF)] = 1;
            centers.values.insert(centers.values.end(), copy.begin(), copy.end());
        }
        if (!any) break;
        total = assign(wt, rows, centers, ics, dist);
        total = refine(wt, rows, centers, ics, dist, total);
        trace("After split : \n", centers, ics, dist);
    }
}

// Makes the worst-fitting row a new center until every row lies exactly on its center or a limit
// is reached.
void FeatureCluster::farthest(const std::vector<double>& wt, const FeatureMatrix& rows, FeatureMatrix& centers,
                              std::vector<int>& ics, std::vector<double>& dist) const {
    const size_t nF = rows.nF;
    double total = oneGroup(wt, rows, centers, ics, dist);
    auto farthestRow = [&](double& maxDist) {
        size_t at = 0;
        maxDist = 0;
        for (size_t i = 0; i < dist.size(); ++i)
            if (dist[i] > maxDist) {
                maxDist = dist[i];
                at = i;
            }
        return at;
    };
    double maxDist;
    size_t far = farthestRow(maxDist);
    // Bounded like the k-means rounds, in case a new center loses every row.
    for (int added = 0; maxDist != 0 && int(centers.rows()) < maxClusters && added < maxIter; ++added) {
        if (debug) fprintf(stderr, "Add new center maxDist=%f :\n", maxDist);
        const double* r = rows.row(far);
        // The row's missing values enter the center as they are and do not count in the next
        // assignment; refine then replaces them with means, unless the total is already 0.
        centers.values.insert(centers.values.end(), r, r + nF);
        total = assign(wt, rows, centers, ics, dist);
        total = refine(wt, rows, centers, ics, dist, total);
        far = farthestRow(maxDist);
        if (debug) fprintf(stderr, "After update, maxDist=%f :\n", maxDist);
        trace("", centers, ics, dist);
    }
}
