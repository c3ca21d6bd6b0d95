// Module pairgraph_lp: weighted label propagation over the graph pair, written into the caller's
// int32 label array.
#include "support.hpp"
#include "pairgraph_arrays.hpp"
#include "pairgraph_lp_kernels.hpp"

#include <climits>
#include <cmath>
#include <cstring>

namespace {

using pairgraph_arrays::as_vec1;
using pairgraph_arrays::np_zeros;
using pairgraph_arrays::Vec1;
using pairgraph_arrays::zeros_view;
namespace k = pairgraph_lp_kernels;

const mv::ArrSpec kLabels{"int", 'i', 4, 1, true, true};            // int[::1] initial_labels
const mv::ArrSpec kScores{"double", 'f', 8, 1, true, true};         // the score array made here
const mv::ArrSpec kNeighbours{"int64_t", 'i', 8, 1, false, false};  // connections.to_numpy(i)
const mv::ArrSpec kWeights{"float32_t", 'f', 4, 1, false, false};   // weights.to_numpy(i)

const mv::Name n_np("np"), n_asarray("asarray"), n_float64("float64"), n_to_numpy("to_numpy");

const mv::Param wlp_params[] = {{"connections"},
                                {"weights"},
                                {"initial_labels", mv::Kind::View, &kLabels},
                                {"max_iterations", mv::Kind::SizeT},
                                {"tolerance", mv::Kind::Double}};
const mv::DefaultValue wlp_defaults[] = {mv::dint(100), mv::dfloat(1e-4)};

PyObject* wlp_body(PyObject*, mv::Args& a) {
  PyObject* connections = a[0].obj;
  PyObject* weights = a[1].obj;
  const mv::ArrayView& initial_labels = a[2].view;
  const unsigned long long max_iterations = a[3].u;
  const double tolerance = a[4].d;
  if (initial_labels.is_none()) mv::raise(PyExc_TypeError, "initial_labels must be an int32 array, not None");

  const Py_ssize_t num_nodes = initial_labels.shape(0);
  if (num_nodes > INT_MAX) mv::raise(PyExc_OverflowError, "more vertices than fit a 32-bit vertex id");
  const int32_t n = static_cast<int32_t>(num_nodes);
  mv::Ref scores_arr = np_zeros(num_nodes, NPY_FLOAT64, n_float64);
  mv::ArrayView scores_view = zeros_view(scores_arr, kScores, num_nodes);
  double* scores = scores_view.ptr<double>();
  // The caller's memory itself: labels written in a sweep are read later in the same sweep.
  // (Read and written bytewise: a NumPy array over a raw buffer need not be aligned.)
  char* final_labels = initial_labels.data();
  auto label_of = [final_labels](int32_t i) { return k::read_at<int32_t>(final_labels, sizeof(int32_t), i); };

  k::Votes new_scores;
  for (unsigned long long sweep = 0; sweep < max_iterations; ++sweep) {
    double max_diff = 0.0;
    bool visited_any = false;
    for (int32_t i = 0; i < n; ++i) {
      if (label_of(i) != -1) continue;
      visited_any = true;
      mv::Ref vertex = mv::new_int(i);
      Vec1 current_neighbors = as_vec1(mv::call_method(connections, n_to_numpy, {vertex.get()}), kNeighbours);
      Vec1 current_weights = as_vec1(mv::call_method(weights, n_to_numpy, {vertex.get()}), kWeights);
      const k::VoteOutcome outcome =
          k::gather_votes(current_neighbors.base, current_neighbors.stride, current_neighbors.size,
                          current_weights.base, current_weights.stride, current_weights.size, final_labels, n,
                          new_scores);
      if (outcome.kind == k::VoteOutcome::kBadId)
        mv::raisef(PyExc_IndexError, "neighbour id %d of vertex %d is out of range for %d vertices", outcome.id, i,
                   n);
      if (outcome.kind == k::VoteOutcome::kShortWeights)
        mv::raisef(PyExc_IndexError, "weights of vertex %d have no entry at position %zd (%zd neighbours)", i,
                   outcome.position, current_neighbors.size);
      int32_t best_label;
      double best_score;
      new_scores.winner(best_label, best_score);
      const double diff = std::fabs(scores[i] - best_score);
      scores[i] = best_score;
      std::memcpy(final_labels + static_cast<std::size_t>(i) * sizeof(int32_t), &best_label, sizeof best_label);
      if (diff > max_diff) max_diff = diff;
    }
    if (max_diff < tolerance) break;
    // A sweep that visits no vertex makes no call and changes nothing, so every later sweep would
    // be the same: stop here instead of idling through the rest (tolerance 0 or NaN runs them all).
    if (!visited_any) break;
    if (PyErr_CheckSignals() < 0) throw mv::PyErr{};
  }

  // A new array object over the caller's label memory.
  mv::Ref memory = mv::check(PyMemoryView_FromObject(a[2].obj));
  mv::Ref asarray = mv::getattr(mv::global(n_np).get(), n_asarray);
  return mv::call(asarray.get(), {memory.get()}).release();
}

const mv::FuncSpec wlp_spec = {
    "weighted_label_propagation",
    "weighted_label_propagation(connections, weights, int[::1] initial_labels, size_t max_iterations=100, "
    "double tolerance=1e-4) -> ndarray\n\n"
    "Propagates labels along weighted edges: in sweeps over the vertices in ascending order, each unlabeled\n"
    "vertex takes the label with the largest sum of inverse-square edge weights among its labeled neighbours.\n\n"
    "connections: adjacency lists, any object whose to_numpy(i) returns vertex i's neighbour ids (int64).\n"
    "weights: adjacency lists of the same shape, whose to_numpy(i) returns the matching float32 weights.\n"
    "initial_labels: int32 labels, -1 for unlabeled nodes; written in place.\n"
    "max_iterations: the maximum number of sweeps.\n"
    "tolerance: convergence threshold; the sweeps stop once the largest score change in a sweep is below it.\n\n"
    "Returns an int32 array over the same memory as initial_labels.",
    wlp_params,
    wlp_body,
    wlp_defaults};

void module_body() {
  mv::bind("np", mv::import_module("numpy"));
  mv::bind_function(wlp_spec);
}

}  // namespace

MV_MODULE(pairgraph_lp, "morvane_beta.algorithms.src.algorithm2.binaries.pairgraph_lp", module_body)
