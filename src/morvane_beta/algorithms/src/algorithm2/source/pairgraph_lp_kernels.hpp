// Native loops of pairgraph_lp: the inverse-square vote of one vertex.
//
// Plain C++ over raw memory. The module glue fetches the vertex's neighbour and weight arrays
// (one `to_numpy` call each per visit) and hands their data pointers, lengths and byte strides here.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace pairgraph_lp_kernels {

// A vertex id as the algorithms use it: the low 32 bits of the stored int64, read as signed.
inline int32_t low32(int64_t v) noexcept {
    return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

template <class T>
inline T read_at(const char* base, std::ptrdiff_t stride, std::ptrdiff_t i) noexcept {
    T v;
    std::memcpy(&v, base + i * stride, sizeof v);
    return v;
}

// Label totals of one vertex, kept in the order in which the labels were first met.
// Vertices have few distinct neighbour labels, so a linear search beats hashing here.
class Votes {
public:
    void clear() noexcept { totals_.clear(); }

    void add(int32_t label, double vote) {
        for (auto& entry : totals_) {
            if (entry.first == label) {
                entry.second += vote;
                return;
            }
        }
        totals_.emplace_back(label, vote);
    }

    // Winner: the first inserted label whose total is strictly greater than every earlier
    // candidate, starting from (-1, -1.0). Ties go to the label inserted first; NaN never wins.
    void winner(int32_t& best_label, double& best_score) const noexcept {
        best_score = -1.0;
        best_label = -1;
        for (const auto& entry : totals_) {
            if (entry.second > best_score) {
                best_score = entry.second;
                best_label = entry.first;
            }
        }
    }

private:
    std::vector<std::pair<int32_t, double>> totals_;
};

struct VoteOutcome {
    enum Kind { kOk, kBadId, kShortWeights } kind = kOk;
    std::ptrdiff_t position = -1;  // where the scan stopped when kind is not kOk
    int32_t id = 0;                // the offending neighbour id (kBadId)
};

// Gathers the votes of one vertex: each neighbour whose current label is not -1 adds
// (1/w)^2 for its label, w being the float32 weight at the same position widened to double.
// A weight of 0 gives an infinite vote and a NaN weight a NaN vote, exactly as computed.
// `labels` is the current label array (n int32 values, contiguous, any alignment).
// A neighbour id outside 0..n-1, or a labeled neighbour without a weight at its position,
// stops the scan and is reported instead of being read.
inline VoteOutcome gather_votes(const char* nbr_base, std::ptrdiff_t nbr_stride, std::ptrdiff_t nbr_count,
                                const char* w_base, std::ptrdiff_t w_stride, std::ptrdiff_t w_count,
                                const char* labels, int32_t n, Votes& votes) {
    VoteOutcome out;
    votes.clear();
    for (std::ptrdiff_t j = 0; j < nbr_count; ++j) {
        const int32_t neighbor = low32(read_at<int64_t>(nbr_base, nbr_stride, j));
        if (neighbor < 0 || neighbor >= n) {
            out.kind = VoteOutcome::kBadId;
            out.position = j;
            out.id = neighbor;
            return out;
        }
        const int32_t label = read_at<int32_t>(labels, sizeof(int32_t), neighbor);
        if (label == -1) continue;
        if (j >= w_count) {
            out.kind = VoteOutcome::kShortWeights;
            out.position = j;
            return out;
        }
        const double weight = static_cast<double>(read_at<float>(w_base, w_stride, j));
        const double inv = 1.0 / weight;
        votes.add(label, inv * inv);
    }
    return out;
}

}  // namespace pairgraph_lp_kernels
