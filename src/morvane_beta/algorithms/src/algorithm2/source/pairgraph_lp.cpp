// Module pairgraph_lp: weighted label propagation over the graph pair, written into the caller's
// int32 label array.
#include "support.hpp"
#include "pairgraph_arrays.hpp"
#include "pairgraph_lp_kernels.hpp"

#include <climits>
#include <cmath>
#include <vector>

namespace {

using pairgraph_arrays::as_vec1;
using pairgraph_arrays::zeros_view;
namespace kernels = pairgraph_lp_kernels;

const mv::ArrSpec kLabels{"int", 'i', 4, 1, true, true};            // int[::1] initial_labels
const mv::ArrSpec kScores{"double", 'f', 8, 1, true, true};         // the score array made here
const mv::ArrSpec kNeighbours{"int64_t", 'i', 8, 1, false, false};  // connections.to_numpy(i)
const mv::ArrSpec kWeights{"float32_t", 'f', 4, 1, false, false};   // weights.to_numpy(i)

const mv::Name n_np("np"), n_asarray("asarray"), n_to_numpy("to_numpy");
const mv::Attr k_float64(n_np, "float64");

// Work units of one `to_numpy` call, against one unit per neighbour read, for the signal polls.
constexpr uint64_t kCallWork = 64;

// The state of one call: the labels being written, the scores and the votes of the vertex in hand.
template <class Labels>
struct Propagation {
  Labels labels;
  const mv::ArrayView& scores;  // made by np.zeros; read and written through the view
  kernels::Votes votes{};
  mv::SignalPoll poll{};

  // One visit of vertex `i` with its neighbour and weight rows: the votes, then the winner and its
  // total written as the vertex's label and score.  Returns the change of the score.
  template <class Ids, class Weights>
  double visit(int32_t i, const Ids& neighbors, const Weights& weights) {
    mv::check(kernels::gather_votes(i, neighbors, weights, labels, votes));
    int32_t best_label;
    double best_score;
    votes.winner(best_label, best_score);
    const double diff = std::fabs(scores.get<double>(i) - best_score);
    scores.set<double>(i, best_score);
    labels.set(i, best_label);
    poll.tick(static_cast<uint64_t>(neighbors.size()) + 1);
    return diff;
  }
};

// The sweeps through method calls, for any pair of objects: every vertex still labeled -1 is visited
// in ascending order, its two rows fetched by `to_numpy` calls, `connections` first.
void propagate_by_calls(Propagation<kernels::LabelArray>& p, PyObject* connections, PyObject* weights,
                        unsigned long long max_iterations, double tolerance) {
  for (unsigned long long sweep = 0; sweep < max_iterations; ++sweep) {
    double max_diff = 0.0;
    bool visited_any = false;
    for (int32_t i = 0; i < p.labels.n; ++i) {
      p.poll.tick();
      if (p.labels[i] != -1) continue;
      visited_any = true;
      p.poll.tick(2 * kCallWork);
      mv::Ref vertex = mv::new_int(i);
      auto current_neighbors = as_vec1<int64_t>(mv::call_method(connections, n_to_numpy, {vertex.get()}), kNeighbours);
      auto current_weights = as_vec1<float>(mv::call_method(weights, n_to_numpy, {vertex.get()}), kWeights);
      const double diff = p.visit(i, current_neighbors.run, current_weights.run);
      if (diff > max_diff) max_diff = diff;
    }
    if (max_diff < tolerance) break;
    // A sweep that visits no vertex makes no call and changes nothing, so every later sweep would be
    // the same: stop here instead of idling through the rest (tolerance 0 or NaN runs them all).
    if (!visited_any) break;
  }
}

// The same sweeps over pairgraph's own wrappers, whose rows are read in their storage (what their
// `to_numpy` would copy, with its error for a vertex a wrapper does not hold).  No method is called
// here, but the polls run signal handlers.  The caller must not write the label array during the
// call, so this path keeps its own record of which vertices are unlabeled (a write by a handler is
// not seen): a bit per vertex beside the labels, and after the first sweep the list `unlabeled` of
// the vertices still labeled -1; later sweeps visit that list, in the same ascending order, instead
// of testing every label again.
class StoragePropagation {
 public:
  StoragePropagation(Propagation<kernels::TrackedLabels>& p, mv::gw::Object* connections, mv::gw::Object* weights)
      : p_(p), connections_(connections), weights_(weights) {}

  void run(unsigned long long max_iterations, double tolerance) {
    for (unsigned long long sweep = 0; sweep < max_iterations; ++sweep) {
      const Sweep s = sweep == 0 ? first_sweep() : later_sweep();
      if (s.max_diff < tolerance) break;
      if (!s.visited_any) break;
    }
  }

 private:
  struct Sweep {
    double max_diff = 0.0;
    bool visited_any = false;
  };

  bool held(int32_t i) const {
    return static_cast<unsigned long long>(i) < connections_->count &&
           static_cast<unsigned long long>(i) < weights_->count;
  }

  double visit(int32_t i) {
    if (static_cast<unsigned long long>(i) >= connections_->count) mv::gw::raise_index();
    if (static_cast<unsigned long long>(i) >= weights_->count) mv::gw::raise_index();
    return p_.visit(i, pairgraph_arrays::ids_of(connections_, i), pairgraph_arrays::weights_of(weights_, i));
  }

  // Each vertex's entries are a block of their own: ask for those of the vertex a few visits ahead.
  static constexpr std::size_t kRowsAhead = 16;
  void look_ahead(int32_t ahead) const {
    if (ahead < 0 || !held(ahead)) return;
    pairgraph_arrays::prefetch_entries(connections_, ahead);
    pairgraph_arrays::prefetch_entries(weights_, ahead);
  }

  Sweep first_sweep() {
    Sweep s;
    const int32_t n = p_.labels.n;
    for (int32_t i = 0; i < n; ++i) {
      look_ahead(i + kRowsAhead < static_cast<std::size_t>(n) ? i + static_cast<int32_t>(kRowsAhead) : -1);
      p_.poll.tick();
      if (p_.labels[i] != -1) continue;
      s.visited_any = true;
      const double diff = visit(i);
      if (diff > s.max_diff) s.max_diff = diff;
      if (p_.labels[i] == -1) unlabeled_.push_back(i);
    }
    return s;
  }

  Sweep later_sweep() {
    Sweep s;
    s.visited_any = !unlabeled_.empty();
    const std::size_t count = unlabeled_.size();
    std::size_t kept = 0;
    for (std::size_t r = 0; r < count; ++r) {
      look_ahead(r + kRowsAhead < count ? unlabeled_[r + kRowsAhead] : -1);
      const int32_t i = unlabeled_[r];
      const double diff = visit(i);
      if (diff > s.max_diff) s.max_diff = diff;
      if (p_.labels[i] == -1) unlabeled_[kept++] = i;
    }
    unlabeled_.resize(kept);
    return s;
  }

  Propagation<kernels::TrackedLabels>& p_;
  mv::gw::Object* connections_;
  mv::gw::Object* weights_;
  std::vector<int32_t> unlabeled_;
};

constexpr mv::Param weighted_label_propagation_params[] = {{"connections"},
                                                           {"weights"},
                                                           {"initial_labels", mv::Kind::View, &kLabels},
                                                           {"max_iterations", mv::Kind::SizeT},
                                                           {"tolerance", mv::Kind::Double}};
const mv::DefaultValue weighted_label_propagation_defaults[] = {mv::dint(100), mv::dfloat(1e-4)};
// The pair read from pairgraph's own wrappers instead of their to_numpy copies.  The sweeps keep their
// own record of the unlabeled vertices, which holds while nothing else writes the label array: the
// score array must be a private one (np.zeros as import saw it), never memory Python code chose.
const mv::Name* const kNumpy[] = {&n_np};
const mv::Attr* const kScoreMaker[] = {&mv::np_zeros};
const mv::WrapperArg kPair[] = {
    {weighted_label_propagation_params, "connections", pairgraph_arrays::kPairgraphWrapper, true},
    {weighted_label_propagation_params, "weights", pairgraph_arrays::kPairgraphWrapper, true}};
const mv::Native weighted_label_propagation_storage{kNumpy, kScoreMaker, kPair};
const mv::Native* const weighted_label_propagation_natives[] = {&weighted_label_propagation_storage};

PyObject* weighted_label_propagation_body(PyObject*, mv::Args& a) {
  PyObject* connections = a[0].obj;
  PyObject* weights = a[1].obj;
  const mv::ArrayView& initial_labels = a[2].view;
  const unsigned long long max_iterations = a[3].u;
  const double tolerance = a[4].d;
  if (initial_labels.is_none()) mv::raise(PyExc_TypeError, "initial_labels must be an int32 array, not None");

  const Py_ssize_t num_nodes = initial_labels.shape(0);
  if (num_nodes > INT_MAX) mv::raise(PyExc_OverflowError, "more vertices than fit a 32-bit vertex id");
  mv::Ref scores_arr = mv::np_array(mv::NpMake::Zeros, num_nodes, NPY_FLOAT64, k_float64);
  const mv::ArrayView scores = zeros_view(scores_arr, kScores, num_nodes);
  // The caller's memory itself: labels written in a sweep are read later in the same sweep.
  const kernels::LabelArray labels{initial_labels.data(), static_cast<int32_t>(num_nodes)};

  const bool native = mv::native_ok(a);
  mv::gw::Object* connection_storage = native ? mv::gw::storage(connections, mv::gw::INT64) : nullptr;
  mv::gw::Object* weight_storage = native ? mv::gw::storage(weights, mv::gw::FLOAT32) : nullptr;
  if (connection_storage && weight_storage) {
    Propagation<kernels::TrackedLabels> p{kernels::TrackedLabels(labels), scores};
    StoragePropagation(p, connection_storage, weight_storage).run(max_iterations, tolerance);
  } else {
    Propagation<kernels::LabelArray> p{labels, scores};
    propagate_by_calls(p, connections, weights, max_iterations, tolerance);
  }

  // A new array object over the caller's label memory.
  mv::Ref memory = mv::check(PyMemoryView_FromObject(a[2].obj));
  mv::Ref asarray = mv::getattr(mv::global(n_np).get(), n_asarray);
  return mv::call(asarray.get(), {memory.get()}).release();
}

const mv::FuncSpec weighted_label_propagation_spec = {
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
    weighted_label_propagation_params,
    weighted_label_propagation_body,
    weighted_label_propagation_defaults,
    weighted_label_propagation_natives};

void module_body() {
  mv::bind("np", mv::import_module("numpy"));
  mv::bind_function(weighted_label_propagation_spec);
}

}  // namespace

MV_MODULE(pairgraph_lp, "morvane_beta.algorithms.src.algorithm2.binaries.pairgraph_lp", module_body)
