// Module postprocess: the last step of the seeded density method. Merges every unlabeled cluster
// (label -2 and below) into the labeled cluster whose centroid is nearest to its own, recomputes the
// centroids, and gives every point left as noise (-1) the label of the nearest centroid.
//
// At import the module binds, in order: np, DistanceMetric (sklearn.metrics), densegrow_postprocess.
//
// Distances come from the DistanceMetric object chosen by name. While np and DistanceMetric are the
// objects bound at import (and the labels are a plain ndarray over points with columns), the centroids are computed from each label's rows gathered once (the
// same rows in the same order, so the same np.mean), and the distances are asked for in one
// `pairwise` call per phase instead of one per pair: `pairwise` computes every entry from its two
// vectors alone, so each distance equals that of the per-pair call. Otherwise every step runs as the
// documented sequence of Python-level calls.
#include "support.hpp"
#include "postprocess_kernels.hpp"

#include <climits>
#include <cstring>
#include <limits>
#include <vector>

namespace {

namespace k = postprocess_kernels;

const mv::ArrSpec kPoints{"double", 'f', 8, 2, true, true};      // double[:, ::1]
const mv::ArrSpec kLabels{"int32_t", 'i', 4, 1, false, true};    // ndarray of int32, 1-D, any strides
const mv::ArrSpec kVector{"double", 'f', 8, 1, false, false};    // a centroid
const mv::ArrSpec kMatrix{"double", 'f', 8, 2, false, false};    // a pairwise result

const mv::Name n_np("np"), n_DistanceMetric("DistanceMetric");
const mv::Name n_get_metric("get_metric"), n_pairwise("pairwise"), n_unique("unique"), n_array("array"),
    n_mean("mean");

// One entry of a label-to-centroid table (insertion order = ascending label).
struct Centroid {
  int32_t label;
  mv::Ref obj;                 // the centroid as returned by np.mean
  std::vector<double> values;  // its entries (native path only)
};
using Table = std::vector<Centroid>;

// The caller's label array, read and written in place through its own data pointer and stride.
struct LabelArray {
  char* base;
  Py_ssize_t stride;
  Py_ssize_t size;
  int32_t get(Py_ssize_t i) const {
    int32_t v;
    std::memcpy(&v, base + i * stride, sizeof v);
    return v;
  }
  void set(Py_ssize_t i, int32_t v) const { std::memcpy(base + i * stride, &v, sizeof v); }
};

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

// Row i of the C-contiguous point set (addressed from the row length, not the exporter's strides).
const double* row_of(const mv::ArrayView& points, int64_t i) {
  return points.ptr<double>() + i * static_cast<int64_t>(points.shape(1));
}

double* matrix_data(const mv::Ref& m) { return static_cast<double*>(PyArray_DATA(reinterpret_cast<PyArrayObject*>(m.get()))); }

// ---------------------------------------------------------------------------------------------
// Generic path: the documented Python-level calls

// labels_to_centroids: for each distinct label but -1, in ascending order, the mean of its rows
// taken from a fresh copy of the points.
Table centroid_table_generic(PyObject* points, PyObject* labels) {
  Table table;
  mv::Ref unique_labels = mv::call(mv::getattr(mv::global(n_np).get(), n_unique).get(), {labels});
  mv::Ref it = mv::check(PyObject_GetIter(unique_labels.get()));
  while (mv::Ref value = mv::Ref::steal_or_null(PyIter_Next(it.get()))) {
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
void noise_pass_generic(const Table& table, PyObject* dist_metric, const mv::ArrayView& points, int32_t n,
                        const LabelArray& labels, const std::vector<int64_t>* only = nullptr) {
  if (table.empty()) return;  // no candidate: every noise point stays -1
  const Py_ssize_t d = points.shape(1);
  auto relabel = [&](int32_t i) {
    if (i >= labels.size || labels.get(i) != -1) return;
    mv::Ref row = new_matrix(-1, d);
    if (d > 0) std::memcpy(matrix_data(row), row_of(points, i), static_cast<size_t>(d) * sizeof(double));
    double best = std::numeric_limits<double>::infinity();
    int32_t chosen = -1;
    for (const Centroid& c : table) {
      const double dist = pairwise_one(dist_metric, c.obj.get(), row.get());
      if (dist < best) {
        best = dist;
        chosen = c.label;
      }
    }
    labels.set(i, chosen);
  };
  if (only) {
    for (int64_t i : *only) relabel(static_cast<int32_t>(i));
  } else {
    for (int32_t i = 0; i < n; ++i) relabel(i);
  }
}

// ---------------------------------------------------------------------------------------------
// Native path

// The centroid of the rows `rows[begin, end)`: gathered into a new array and averaged by np.mean.
Centroid centroid_native(PyObject* mean, const mv::ArrayView& points, int32_t label, const int64_t* rows, size_t count) {
  const Py_ssize_t d = points.shape(1);
  mv::Ref group = new_matrix(static_cast<npy_intp>(count), d);
  double* out = matrix_data(group);
  for (size_t r = 0; r < count; ++r)
    if (d > 0) std::memcpy(out + r * static_cast<size_t>(d), row_of(points, rows[r]), static_cast<size_t>(d) * sizeof(double));
  mv::Ref zero = mv::new_int(0);
  mv::Ref centroid = mv::call_kw(mean, {group.get()}, {{"axis", zero.get()}});
  mv::ArrayView v = mv::ArrayView::acquire(centroid.get(), kVector, false);
  std::vector<double> values(static_cast<size_t>(v.shape(0)));
  for (Py_ssize_t j = 0; j < v.shape(0); ++j) values[static_cast<size_t>(j)] = v.at<double>(j);
  return {label, std::move(centroid), std::move(values)};
}

Table centroid_table_native(PyObject* mean, const mv::ArrayView& points, const std::vector<int32_t>& keys,
                            const k::Groups& groups) {
  Table table;
  for (size_t g = 0; g < keys.size(); ++g) {
    if (keys[g] == -1) continue;
    const int64_t begin = groups.start[g], end = groups.start[g + 1];
    table.push_back(centroid_native(mean, points, keys[g], groups.rows.data() + begin, static_cast<size_t>(end - begin)));
  }
  return table;
}

bool finite_table(const Table& table) {
  for (const Centroid& c : table)
    if (!k::all_finite(c.values.data(), c.values.size())) return false;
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
  if (count > 0 && d > 0) std::memcpy(matrix_data(Y), targets, count * static_cast<size_t>(d) * sizeof(double));
  mv::Ref result = mv::call_method(dist_metric, n_pairwise, {X.get(), Y.get()});
  mv::ArrayView dist = mv::ArrayView::acquire(result.get(), kMatrix, false);
  if (dist.shape(0) != static_cast<Py_ssize_t>(candidates.size()) || dist.shape(1) != static_cast<Py_ssize_t>(count))
    mv::raise(PyExc_RuntimeError, "pairwise returned a matrix of an unexpected shape");
  std::vector<double> flat(candidates.size() * count);
  for (size_t r = 0; r < candidates.size(); ++r)
    for (size_t j = 0; j < count; ++j) flat[r * count + j] = dist.at<double>(static_cast<Py_ssize_t>(r), static_cast<Py_ssize_t>(j));
  std::vector<int64_t> best(count);
  k::nearest_rows(flat.data(), candidates.size(), count, best.data());
  return best;
}

// Targets per pairwise call, so that one distance matrix stays at about 32 MB.
size_t block_size(size_t candidates) { return std::max<size_t>(1, (size_t{1} << 22) / std::max<size_t>(1, candidates)); }

// Runs the whole call natively. Returns false, with nothing written, when the first table holds a
// non-finite centroid: `pairwise` refuses such input, and only the per-pair calls raise that at
// the documented moment (after the merges before it).
bool run_native(PyObject* dist_metric, const mv::ArrayView& points, int32_t n, const LabelArray& labels) {
  PyObject* mean_owner = mv::original(n_np);
  mv::Ref mean = mv::getattr(mean_owner, n_mean);
  const Py_ssize_t d = points.shape(1);

  std::vector<int32_t> values(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) values[static_cast<size_t>(i)] = labels.get(i);
  const std::vector<int32_t> keys = k::distinct_sorted(values);
  const k::Groups groups = k::group_rows(values, keys);
  Table first = centroid_table_native(mean.get(), points, keys, groups);
  if (!finite_table(first)) return false;

  // Merging: every unlabeled cluster against the first table's labeled centroids.
  std::vector<const Centroid*> labeled, unlabeled;
  for (const Centroid& c : first) (c.label >= 0 ? labeled : unlabeled).push_back(&c);
  std::vector<int32_t> merged_into(unlabeled.size(), -1);
  if (!unlabeled.empty() && !labeled.empty()) {
    const size_t block = block_size(labeled.size());
    std::vector<double> targets;
    for (size_t start = 0; start < unlabeled.size(); start += block) {
      const size_t count = std::min(block, unlabeled.size() - start);
      targets.clear();
      for (size_t u = start; u < start + count; ++u)
        targets.insert(targets.end(), unlabeled[u]->values.begin(), unlabeled[u]->values.end());
      const std::vector<int64_t> best = nearest_batched(dist_metric, labeled, targets.data(), count, d);
      for (size_t j = 0; j < count; ++j)
        merged_into[start + j] = best[j] < 0 ? -1 : labeled[static_cast<size_t>(best[j])]->label;
    }
  }
  // Write the merges; note which labeled clusters grew.
  std::vector<char> grew(keys.size(), 0);
  for (size_t u = 0; u < unlabeled.size(); ++u) {
    const size_t g = static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), unlabeled[u]->label) - keys.begin());
    const int32_t target = merged_into[u];
    const size_t tg = static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), target) - keys.begin());
    if (tg < keys.size() && keys[tg] == target) grew[tg] = 1;
    for (int64_t r = groups.start[g]; r < groups.start[g + 1]; ++r) {
      const int64_t row = groups.rows[static_cast<size_t>(r)];
      values[static_cast<size_t>(row)] = target;
      labels.set(row, target);
    }
  }

  // Second table: labels 0 and up; a cluster that absorbed nothing keeps its rows and centroid.
  const std::vector<int32_t> keys2 = k::distinct_sorted(values);
  const k::Groups groups2 = k::group_rows(values, keys2);
  Table second;
  std::vector<int64_t> noise;
  for (size_t g = 0; g < keys2.size(); ++g) {
    if (keys2[g] < 0) {
      if (keys2[g] == -1)
        noise.assign(groups2.rows.begin() + groups2.start[g], groups2.rows.begin() + groups2.start[g + 1]);
      continue;
    }
    const size_t g1 = static_cast<size_t>(std::lower_bound(keys.begin(), keys.end(), keys2[g]) - keys.begin());
    if (!grew[g1]) {
      const Centroid& old =
          *std::find_if(first.begin(), first.end(), [&](const Centroid& c) { return c.label == keys2[g]; });
      second.push_back({old.label, old.obj, old.values});
      continue;
    }
    const int64_t begin = groups2.start[g], end = groups2.start[g + 1];
    second.push_back(
        centroid_native(mean.get(), points, keys2[g], groups2.rows.data() + begin, static_cast<size_t>(end - begin)));
  }
  if (second.empty()) return true;  // nothing can relabel the noise
  if (noise.empty()) return true;

  bool finite = finite_table(second);
  for (size_t j = 0; finite && j < noise.size(); ++j) finite = k::all_finite(row_of(points, noise[j]), static_cast<size_t>(d));
  if (!finite) {
    noise_pass_generic(second, dist_metric, points, n, labels, &noise);
    return true;
  }
  std::vector<const Centroid*> candidates;
  for (const Centroid& c : second) candidates.push_back(&c);
  const size_t block = block_size(candidates.size());
  std::vector<double> targets;
  for (size_t start = 0; start < noise.size(); start += block) {
    const size_t count = std::min(block, noise.size() - start);
    targets.resize(count * static_cast<size_t>(d));
    for (size_t j = 0; j < count; ++j)
      if (d > 0) std::memcpy(targets.data() + j * static_cast<size_t>(d), row_of(points, noise[start + j]), static_cast<size_t>(d) * sizeof(double));
    const std::vector<int64_t> best = nearest_batched(dist_metric, candidates, targets.data(), count, d);
    for (size_t j = 0; j < count; ++j)
      labels.set(noise[start + j], best[j] < 0 ? -1 : candidates[static_cast<size_t>(best[j])]->label);
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// densegrow_postprocess

const mv::Param dpp_params[] = {{"points", mv::Kind::View, &kPoints},
                                {"labels", mv::Kind::NdArray, &kLabels},
                                {"metric", mv::Kind::Str},
                                {"p", mv::Kind::Int}};
const mv::DefaultValue dpp_defaults[] = {mv::dstr("minkowski"), mv::dint(2)};

PyObject* dpp_body(PyObject*, mv::Args& a) {
  PyObject* points_obj = a[0].obj;
  const mv::ArrayView& points = a[0].view;
  PyObject* labels_obj = a[1].obj;
  PyObject* metric = a[2].obj;
  const int32_t p = static_cast<int32_t>(a[3].i);

  if (points.is_none()) mv::raise(PyExc_TypeError, "densegrow_postprocess() needs a point set: 'points' is None");
  if (labels_obj == Py_None) mv::raise(PyExc_TypeError, "densegrow_postprocess() needs a label array: 'labels' is None");
  if (points.shape(0) > INT_MAX) mv::raisef(PyExc_OverflowError, "points has %zd rows, more than a 32-bit count", points.shape(0));
  const int32_t n = static_cast<int32_t>(points.shape(0));
  PyArrayObject* labels_arr = reinterpret_cast<PyArrayObject*>(labels_obj);
  const LabelArray labels{PyArray_BYTES(labels_arr), PyArray_STRIDE(labels_arr, 0), PyArray_DIM(labels_arr, 0)};

  // 1. The distance object; p is passed only with "minkowski".
  mv::Ref get_metric = mv::getattr(mv::global(n_DistanceMetric).get(), n_get_metric);
  mv::Ref dist_metric;
  if (metric != Py_None && PyUnicode_CompareWithASCIIString(metric, "minkowski") == 0) {
    mv::Ref p_obj = mv::new_int(p);
    dist_metric = mv::call_kw(get_metric.get(), {metric}, {{"p", p_obj.get()}});
  } else {
    dist_metric = mv::call(get_metric.get(), {metric});
  }

  // The native path reads and writes the label memory directly and batches the distances, so it is
  // taken only where that is unobservable: a plain ndarray (a subclass may override `==`, item
  // assignment or NumPy's functions) and points with at least one column (`pairwise` refuses empty
  // vectors with a message that names the shape of the batch it was given).
  const bool native = mv::is_original(n_np) && mv::is_original(n_DistanceMetric) && PyArray_CheckExact(labels_obj) &&
                      labels.size == n && points.shape(1) > 0;
  if (!native || !run_native(dist_metric.get(), points, n, labels)) {
    // 2.-5. centroids, merging, centroids again, noise pass
    const Table first = centroid_table_generic(points_obj, labels_obj);
    merge_generic(first, dist_metric.get(), labels_obj);
    const Table second = centroid_table_generic(points_obj, labels_obj);
    noise_pass_generic(second, dist_metric.get(), points, n, labels);
  }
  Py_INCREF(labels_obj);
  return labels_obj;
}

const mv::FuncSpec dpp_spec = {
    "densegrow_postprocess",
    "densegrow_postprocess(double[:, ::1] points, ndarray labels, str metric='minkowski', int p=2)",
    dpp_params, dpp_body, dpp_defaults};

void module_body() {
  mv::bind(n_np, mv::import_module("numpy"));
  mv::bind(n_DistanceMetric, mv::import_from("sklearn.metrics", "DistanceMetric"));
  mv::bind_function(dpp_spec);
}

}  // namespace

MV_MODULE(postprocess, "morvane_beta.algorithms.src.algorithm3.binaries.postprocess", module_body)
