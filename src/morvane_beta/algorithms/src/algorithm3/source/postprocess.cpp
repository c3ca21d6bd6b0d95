// Module postprocess: the last step of the seeded density method. Merges every unlabeled cluster
// (label -2 and below) into the labeled cluster whose centroid is nearest to its own, recomputes the
// centroids, and gives every point left as noise (-1) the label of the nearest centroid.
//
// At import the module binds, in order: np, DistanceMetric (sklearn.metrics), densegrow_postprocess.
//
// Distances come from the DistanceMetric object chosen by name. While np and DistanceMetric are the
// objects bound at import and np.unique, np.array and np.mean the functions seen then (and the labels
// are a plain ndarray over points with columns), the
// centroids are computed from each label's rows gathered once (the same rows in the same order, so
// the same np.mean), and the distances are asked for in one `pairwise` call per block instead of one
// per pair: `pairwise` computes every entry from its two vectors alone, so each distance equals that
// of the per-pair call. Otherwise each centroid, distance and merge is its own Python-level call
// (the generic path): np.unique per table, np.array and np.mean per label, one `pairwise` per pair,
// and an item assignment into the labels per merge.
#include "support.hpp"
#include "postprocess_kernels.hpp"

#include <algorithm>
#include <climits>
#include <limits>
#include <vector>

namespace {

namespace kernels = postprocess_kernels;

const mv::ArrSpec kPoints{"double", 'f', 8, 2, true, true};    // double[:, ::1]
const mv::ArrSpec kLabels{"int32_t", 'i', 4, 1, false, true};  // ndarray of int32, 1-D, any strides
const mv::ArrSpec kVector{"double", 'f', 8, 1, false, false};  // a centroid
const mv::ArrSpec kMatrix{"double", 'f', 8, 2, false, false};  // a pairwise result

const mv::Name n_np("np"), n_DistanceMetric("DistanceMetric");
const mv::Name n_get_metric("get_metric"), n_pairwise("pairwise"), n_unique("unique"), n_array("array"), n_mean("mean");

// One entry of a label-to-centroid table (insertion order = ascending label).
struct Centroid {
  int32_t label;
  mv::Ref obj;                 // the centroid as returned by np.mean
  std::vector<double> values;  // its entries (native path only)
};
using Table = std::vector<Centroid>;

mv::Ref one_element_list(PyObject* item) {
  mv::Ref list = mv::check(PyList_New(1));
  Py_INCREF(item);
  PyList_SET_ITEM(list.get(), 0, item);
  return list;
}

// dist_metric.pairwise([x], [y])[0][0]
double pairwise_one(PyObject* dist_metric, PyObject* x, PyObject* y) {
  mv::Ref xs = one_element_list(x), ys = one_element_list(y);
  mv::Ref result = mv::call_method(dist_metric, n_pairwise, {xs.get(), ys.get()});
  mv::Ref row = mv::check(PySequence_GetItem(result.get(), 0));
  mv::Ref entry = mv::check(PySequence_GetItem(row.get(), 0));
  return mv::as_double(entry.get());
}

// A new float64 array of `rows` x `cols` (or of `cols` entries when rows < 0).
mv::Ref new_matrix(npy_intp rows, npy_intp cols) {
  if (rows < 0) {
    npy_intp dims[1] = {cols};
    return mv::check(PyArray_SimpleNew(1, dims, NPY_DOUBLE));
  }
  npy_intp dims[2] = {rows, cols};
  return mv::check(PyArray_SimpleNew(2, dims, NPY_DOUBLE));
}

// Data of an array made by new_matrix (ours, aligned and contiguous).
double* matrix_data(const mv::Ref& m) {
  return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(m.get())));
}

// Copies row i of the point set to `out` (d entries).
void copy_row(const mv::ArrayView& points, int64_t i, double* out) {
  const Py_ssize_t d = points.shape(1);
  for (Py_ssize_t j = 0; j < d; ++j) out[j] = points.get<double>(static_cast<Py_ssize_t>(i), j);
}

// ---------------------------------------------------------------------------------------------
// Generic path: the Python-level calls, one centroid, distance or merge at a time

// labels_to_centroids: for each distinct label but -1, in ascending order, the mean of its rows
// taken from a fresh copy of the points.
Table centroid_table_generic(PyObject* points, PyObject* labels) {
  Table table;
  mv::Ref unique_labels = mv::call(mv::getattr(mv::global(n_np).get(), n_unique).get(), {labels});
  mv::Ref it = mv::check(PyObject_GetIter(unique_labels.get()));
  while (mv::Ref value = mv::Ref::steal_or_null(PyIter_Next(it.get()))) {
    mv::check_signals();  // each label costs a copy of the whole point set
    const int32_t label = mv::as_int(value.get());
    if (label == -1) continue;
    mv::Ref label_obj = mv::new_int(label);
    mv::Ref copy = mv::call(mv::getattr(mv::global(n_np).get(), n_array).get(), {points});
    mv::Ref mask = mv::check(PyObject_RichCompare(labels, label_obj.get(), Py_EQ));
    mv::Ref group = mv::check(PyObject_GetItem(copy.get(), mask.get()));
    mv::Ref zero = mv::new_int(0);
    mv::Ref centroid =
        mv::call_kw(mv::getattr(mv::global(n_np).get(), n_mean).get(), {group.get()}, {{"axis", zero.get()}});
    table.push_back({label, std::move(centroid), {}});
  }
  if (PyErr_Occurred()) throw mv::PyErr{};
  return table;
}

// Merging against the first table, one pairwise call per (unlabeled, labeled) pair; each merge is
// written into the caller's array before the next cluster is measured.
void merge_generic(const Table& table, PyObject* dist_metric, PyObject* labels) {
  for (const Centroid& cluster : table) {
    if (cluster.label > -2) continue;
    mv::check_signals();
    double min_dist = std::numeric_limits<double>::infinity();
    int32_t closest_label = -1;
    for (const Centroid& candidate : table) {
      if (candidate.label < -1) continue;
      const double dist = pairwise_one(dist_metric, candidate.obj.get(), cluster.obj.get());
      if (dist < min_dist) {
        min_dist = dist;
        closest_label = candidate.label;
      }
    }
    mv::Ref label_obj = mv::new_int(cluster.label);
    mv::Ref mask = mv::check(PyObject_RichCompare(labels, label_obj.get(), Py_EQ));
    mv::Ref closest_obj = mv::new_int(closest_label);
    mv::check_int(PyObject_SetItem(labels, mask.get(), closest_obj.get()));
  }
}

// Noise pass, one pairwise call per (noise point, label): the point's own row of `points` against
// every centroid of the second table in ascending label order, the first strictly nearest winning.
// Visits the points 0 .. n-1, or only those in `only` (ascending).
void noise_pass_generic(const Table& table, PyObject* dist_metric, const mv::ArrayView& points, int32_t n,
                        const mv::ArrayView& labels, const std::vector<int64_t>* only = nullptr) {
  if (table.empty()) return;  // no candidate: every noise point stays -1
  const Py_ssize_t d = points.shape(1);
  const Py_ssize_t size = labels.shape(0);
  mv::SignalPoll poll(uint64_t{1} << 12);
  auto relabel = [&](int32_t i) {
    if (i >= size || labels.get<int32_t>(i) != -1) return;
    poll.tick(table.size());
    mv::Ref row = new_matrix(-1, d);
    copy_row(points, i, matrix_data(row));
    double best = std::numeric_limits<double>::infinity();
    int32_t chosen = -1;
    for (const Centroid& c : table) {
      const double dist = pairwise_one(dist_metric, c.obj.get(), row.get());
      if (dist < best) {
        best = dist;
        chosen = c.label;
      }
    }
    labels.set<int32_t>(i, chosen);
  };
  if (only) {
    for (int64_t i : *only) relabel(static_cast<int32_t>(i));
  } else {
    for (int32_t i = 0; i < n; ++i) relabel(i);
  }
}

// ---------------------------------------------------------------------------------------------
// Native path

// The centroid of the given rows: gathered into a new array and averaged by np.mean.
Centroid centroid_native(PyObject* mean, const mv::ArrayView& points, int32_t label, const int64_t* rows,
                         size_t count) {
  const Py_ssize_t d = points.shape(1);
  mv::Ref group = new_matrix(static_cast<npy_intp>(count), d);
  double* out = matrix_data(group);
  for (size_t r = 0; r < count; ++r) copy_row(points, rows[r], out + r * static_cast<size_t>(d));
  mv::Ref zero = mv::new_int(0);
  mv::Ref centroid = mv::call_kw(mean, {group.get()}, {{"axis", zero.get()}});
  mv::ArrayView v = mv::ArrayView::acquire(centroid.get(), kVector, false);
  std::vector<double> values(static_cast<size_t>(v.shape(0)));
  for (Py_ssize_t j = 0; j < v.shape(0); ++j) values[static_cast<size_t>(j)] = v.get<double>(j);
  return {label, std::move(centroid), std::move(values)};
}

bool finite_table(const Table& table) {
  for (const Centroid& c : table)
    if (!kernels::all_finite(c.values.data(), c.values.size())) return false;
  return true;
}

// Distances between every centroid in `candidates` (rows) and every vector of `targets` (columns,
// row-major, `d` entries each) by one pairwise call; then, per target, the first strictly nearest.
std::vector<int64_t> nearest_batched(PyObject* dist_metric, const std::vector<const Centroid*>& candidates,
                                     const double* targets, size_t count, Py_ssize_t d) {
  mv::Ref X = new_matrix(static_cast<npy_intp>(candidates.size()), d);
  for (size_t r = 0; r < candidates.size(); ++r)
    std::copy(candidates[r]->values.begin(), candidates[r]->values.end(), matrix_data(X) + r * static_cast<size_t>(d));
  mv::Ref Y = new_matrix(static_cast<npy_intp>(count), d);
  std::copy(targets, targets + count * static_cast<size_t>(d), matrix_data(Y));
  mv::Ref result = mv::call_method(dist_metric, n_pairwise, {X.get(), Y.get()});
  mv::ArrayView dist = mv::ArrayView::acquire(result.get(), kMatrix, false);
  if (dist.shape(0) != static_cast<Py_ssize_t>(candidates.size()) || dist.shape(1) != static_cast<Py_ssize_t>(count))
    mv::raise(PyExc_RuntimeError, "pairwise returned a matrix of an unexpected shape");
  std::vector<double> flat(candidates.size() * count);
  for (size_t r = 0; r < candidates.size(); ++r)
    for (size_t j = 0; j < count; ++j)
      flat[r * count + j] = dist.get<double>(static_cast<Py_ssize_t>(r), static_cast<Py_ssize_t>(j));
  std::vector<int64_t> best(count);
  kernels::nearest_rows(flat.data(), candidates.size(), count, best.data());
  return best;
}

// Targets per pairwise call, so that one distance matrix stays at about 32 MB.
size_t block_size(size_t candidates) {
  return std::max<size_t>(1, (size_t{1} << 22) / std::max<size_t>(1, candidates));
}

// For each of `count` target vectors (row-major, d entries each), the label of the first strictly
// nearest of `candidates`, or -1 when none is taken; asked in blocks of one pairwise call each.
std::vector<int32_t> nearest_labels(PyObject* dist_metric, const std::vector<const Centroid*>& candidates,
                                    const std::vector<double>& targets, size_t count, Py_ssize_t d) {
  std::vector<int32_t> out(count, -1);
  const size_t block = block_size(candidates.size());
  for (size_t start = 0; start < count; start += block) {
    mv::check_signals();
    const size_t m = std::min(block, count - start);
    const std::vector<int64_t> best =
        nearest_batched(dist_metric, candidates, targets.data() + start * static_cast<size_t>(d), m, d);
    for (size_t j = 0; j < m; ++j) out[start + j] = best[j] < 0 ? -1 : candidates[static_cast<size_t>(best[j])]->label;
  }
  return out;
}

// The whole call natively: the rows of every label gathered once, the distances batched.
class NativePath {
 public:
  NativePath(PyObject* dist_metric, const mv::ArrayView& points, int32_t n, const mv::ArrayView& labels)
      : dist_metric_(dist_metric),
        points_(points),
        labels_(labels),
        n_(n),
        d_(points.shape(1)),
        mean_(mv::getattr(mv::original(n_np), n_mean)) {}

  // Returns false, with nothing written, when the first table holds a non-finite centroid:
  // `pairwise` refuses such input, and the error must come from the per-pair call that first meets
  // it, after the merges before it are written; the caller then runs the generic path from the start.
  bool run() {
    if (!first_table()) return false;
    merge();
    second_table();
    relabel_noise();
    return true;
  }

 private:
  // The first table: one centroid per distinct input label but -1, ascending.
  bool first_table() {
    values_.resize(static_cast<size_t>(n_));
    for (int32_t i = 0; i < n_; ++i) values_[static_cast<size_t>(i)] = labels_.get<int32_t>(i);
    keys_ = kernels::distinct_sorted(values_);
    groups_ = kernels::group_rows(values_, keys_);
    for (size_t g = 0; g < keys_.size(); ++g) {
      if (keys_[g] == -1) continue;
      mv::check_signals();
      first_.push_back(centroid_of(keys_[g], groups_, g));
    }
    return finite_table(first_);
  }

  // Merging: every unlabeled cluster against the first table's labeled centroids, written into the
  // labels.
  void merge() {
    std::vector<const Centroid*> labeled, unlabeled;
    for (const Centroid& c : first_) (c.label >= 0 ? labeled : unlabeled).push_back(&c);
    std::vector<int32_t> merged_into(unlabeled.size(), -1);
    if (!unlabeled.empty() && !labeled.empty()) {
      std::vector<double> targets;
      for (const Centroid* u : unlabeled) targets.insert(targets.end(), u->values.begin(), u->values.end());
      merged_into = nearest_labels(dist_metric_, labeled, targets, unlabeled.size(), d_);
    }
    grew_.assign(keys_.size(), 0);
    for (size_t u = 0; u < unlabeled.size(); ++u) {
      const size_t g = slot(unlabeled[u]->label);
      const int32_t target = merged_into[u];
      const size_t tg = slot(target);
      if (tg < keys_.size() && keys_[tg] == target) grew_[tg] = 1;
      for (int64_t r = groups_.start[g]; r < groups_.start[g + 1]; ++r) {
        const int64_t row = groups_.rows[static_cast<size_t>(r)];
        values_[static_cast<size_t>(row)] = target;
        labels_.set<int32_t>(row, target);
      }
    }
  }

  // The second table (labels 0 and up); a cluster that absorbed nothing keeps its centroid. Also
  // notes the points left as noise.
  void second_table() {
    const std::vector<int32_t> keys2 = kernels::distinct_sorted(values_);
    const kernels::Groups groups2 = kernels::group_rows(values_, keys2);
    for (size_t g = 0; g < keys2.size(); ++g) {
      if (keys2[g] < 0) {
        if (keys2[g] == -1)
          noise_.assign(groups2.rows.begin() + groups2.start[g], groups2.rows.begin() + groups2.start[g + 1]);
        continue;
      }
      if (!grew_[slot(keys2[g])]) {
        const Centroid& old =
            *std::find_if(first_.begin(), first_.end(), [&](const Centroid& c) { return c.label == keys2[g]; });
        second_.push_back({old.label, old.obj, old.values});
        continue;
      }
      mv::check_signals();
      second_.push_back(centroid_of(keys2[g], groups2, g));
    }
  }

  // Each point left as noise gets the label of the first strictly nearest centroid of the second
  // table. With a non-finite row or centroid, the generic noise pass runs over the noise points, so
  // that the per-pair call that first meets it raises after the points before it are relabelled.
  void relabel_noise() {
    if (second_.empty() || noise_.empty()) return;  // nothing to relabel, or nothing to relabel with
    const size_t d = static_cast<size_t>(d_);
    std::vector<double> targets(noise_.size() * d);
    for (size_t j = 0; j < noise_.size(); ++j) copy_row(points_, noise_[j], targets.data() + j * d);
    if (!finite_table(second_) || !kernels::all_finite(targets.data(), targets.size())) {
      noise_pass_generic(second_, dist_metric_, points_, n_, labels_, &noise_);
      return;
    }
    std::vector<const Centroid*> candidates;
    for (const Centroid& c : second_) candidates.push_back(&c);
    const std::vector<int32_t> chosen = nearest_labels(dist_metric_, candidates, targets, noise_.size(), d_);
    for (size_t j = 0; j < noise_.size(); ++j) labels_.set<int32_t>(noise_[j], chosen[j]);
  }

  Centroid centroid_of(int32_t label, const kernels::Groups& groups, size_t g) const {
    const int64_t begin = groups.start[g], end = groups.start[g + 1];
    return centroid_native(mean_.get(), points_, label, groups.rows.data() + begin, static_cast<size_t>(end - begin));
  }
  // Position of `label` among the first table's keys (keys_.size() past the last).
  size_t slot(int32_t label) const {
    return static_cast<size_t>(std::lower_bound(keys_.begin(), keys_.end(), label) - keys_.begin());
  }

  PyObject* dist_metric_;
  const mv::ArrayView& points_;
  const mv::ArrayView& labels_;
  int32_t n_;
  Py_ssize_t d_;
  mv::Ref mean_;
  std::vector<int32_t> values_;  // the labels as the call goes
  std::vector<int32_t> keys_;    // distinct input labels, ascending
  kernels::Groups groups_;       // rows of each key
  Table first_, second_;
  std::vector<char> grew_;      // per key: absorbed an unlabeled cluster
  std::vector<int64_t> noise_;  // rows left as -1 after merging
};

// ---------------------------------------------------------------------------------------------
// densegrow_postprocess

const mv::Param densegrow_postprocess_params[] = {{"points", mv::Kind::View, &kPoints},
                                                  {"labels", mv::Kind::NdArray, &kLabels},
                                                  {"metric", mv::Kind::Str},
                                                  {"p", mv::Kind::Int}};
const mv::DefaultValue densegrow_postprocess_defaults[] = {mv::dstr("minkowski"), mv::dint(2)};
// The whole call natively (NativePath): it stands in for np.unique (the distinct labels), np.array
// (the copies of the points) and np.mean (the centroids it keeps rather than computes again).
const mv::Attr k_unique(n_np, "unique"), k_array(n_np, "array"), k_mean(n_np, "mean");
const mv::Name* const kNativeNames[] = {&n_np, &n_DistanceMetric};
const mv::Attr* const kNumpyCalls[] = {&k_unique, &k_array, &k_mean};
const mv::Native densegrow_postprocess_batched{kNativeNames, kNumpyCalls};
const mv::Native* const densegrow_postprocess_natives[] = {&densegrow_postprocess_batched};

// The distance object, DistanceMetric.get_metric(metric, ...); p is passed only with "minkowski".
mv::Ref distance_object(PyObject* metric, int32_t p) {
  mv::Ref get_metric = mv::getattr(mv::global(n_DistanceMetric).get(), n_get_metric);
  if (metric != Py_None && PyUnicode_CompareWithASCIIString(metric, "minkowski") == 0) {
    mv::Ref p_obj = mv::new_int(p);
    return mv::call_kw(get_metric.get(), {metric}, {{"p", p_obj.get()}});
  }
  return mv::call(get_metric.get(), {metric});
}

PyObject* densegrow_postprocess_body(PyObject*, mv::Args& a) {
  PyObject* points_obj = a[0].obj;
  const mv::ArrayView& points = a[0].view;
  PyObject* labels_obj = a[1].obj;
  const mv::ArrayView& labels = a[1].view;
  PyObject* metric = a[2].obj;
  const int32_t p = static_cast<int32_t>(a[3].i);

  if (points.is_none()) mv::raise(PyExc_TypeError, "densegrow_postprocess() needs a point set: 'points' is None");
  if (labels_obj == Py_None)
    mv::raise(PyExc_TypeError, "densegrow_postprocess() needs a label array: 'labels' is None");
  if (points.shape(0) > INT_MAX)
    mv::raisef(PyExc_OverflowError, "points has %zd rows, more than a 32-bit count", points.shape(0));
  const int32_t n = static_cast<int32_t>(points.shape(0));

  const mv::Ref dist_metric = distance_object(metric, p);

  // The native path reads and writes the label memory directly and batches the distances, so it is
  // taken only where that is unobservable: a plain ndarray (a subclass may override `==`, item
  // assignment or NumPy's functions) and points with at least one column (`pairwise` refuses empty
  // vectors with a message that names the shape of the batch it was given).
  const bool native = mv::native_ok(a) && PyArray_CheckExact(labels_obj) && labels.shape(0) == n && points.shape(1) > 0;
  if (!native || !NativePath(dist_metric.get(), points, n, labels).run()) {
    // The generic path: centroids, merges, centroids again, then the noise pass.
    const Table first = centroid_table_generic(points_obj, labels_obj);
    merge_generic(first, dist_metric.get(), labels_obj);
    const Table second = centroid_table_generic(points_obj, labels_obj);
    noise_pass_generic(second, dist_metric.get(), points, n, labels);
  }
  Py_INCREF(labels_obj);
  return labels_obj;
}

const mv::FuncSpec densegrow_postprocess_spec = {
    "densegrow_postprocess",
    "densegrow_postprocess(double[:, ::1] points, ndarray labels, str metric='minkowski', int p=2)",
    densegrow_postprocess_params,
    densegrow_postprocess_body,
    densegrow_postprocess_defaults,
    densegrow_postprocess_natives};

void module_body() {
  mv::bind(n_np, mv::import_module("numpy"));
  mv::bind(n_DistanceMetric, mv::import_from("sklearn.metrics", "DistanceMetric"));
  mv::bind_function(densegrow_postprocess_spec);
}

}  // namespace

MV_MODULE(postprocess, "morvane_beta.algorithms.src.algorithm3.binaries.postprocess", module_body)
