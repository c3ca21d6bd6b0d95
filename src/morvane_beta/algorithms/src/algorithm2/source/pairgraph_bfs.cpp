// Module pairgraph_bfs: connected components of the informative-edge graph, each flagged by
// whether it holds a labeled vertex.
#include "support.hpp"
#include "pairgraph_arrays.hpp"
#include "pairgraph_bfs_kernels.hpp"

namespace {

using pairgraph_arrays::as_vec1;
using pairgraph_arrays::np_zeros;
using pairgraph_arrays::Vec1;
using pairgraph_arrays::zeros_view;
namespace k = pairgraph_bfs_kernels;

const mv::ArrSpec kFlags{"uint8_t", 'u', 1, 1, true, true};           // the flag arrays made here
const mv::ArrSpec kLabeledIndices{"ITYPE_t", 'i', 8, 1, true, false};  // X.labeled_indices
const mv::ArrSpec kNeighbours{"ITYPE_t", 'i', 8, 1, false, false};     // to_numpy results

const mv::Name n_n("n"), n_labeled_indices("labeled_indices"), n_labeled_count("labeled_count"),
    n_to_numpy("to_numpy"), n_uint8("uint8");

struct Component {
  mv::Ref tuple;  // (component, is_labeled_component)
  int32_t is_labeled_component;
};

// Breadth-first search from `start_node` over `connections`, marking `visited` as vertices are
// discovered. Returns the tuple (component, is_labeled_component): the vertices in breadth-first
// order as a list of Python ints, and the int flag 1 when one of them is labeled. On return the
// queue's first `back` slots hold the component's vertices.
Component bfs(int32_t start_node, uint8_t* visited, const uint8_t* is_labeled, int32_t num_nodes,
            PyObject* connections, k::BfsQueue& queue) {
  queue.start(start_node, visited);
  mv::Ref component = mv::check(PyList_New(0));
  int32_t is_labeled_component = is_labeled[start_node] != 0 ? 1 : 0;
  while (!queue.empty()) {
    const int32_t node = queue.take();
    mv::Ref node_obj = mv::new_int(node);
    mv::check_int(PyList_Append(component.get(), node_obj.get()));
    Vec1 neighbors = as_vec1(mv::call_method(connections, n_to_numpy, {node_obj.get()}), kNeighbours);
    const k::PushResult pushed = k::push_neighbours(neighbors.base, neighbors.stride, neighbors.size, visited,
                                                    is_labeled, num_nodes, queue, is_labeled_component);
    if (pushed.kind == k::PushResult::kBadId)
      mv::raisef(PyExc_IndexError, "neighbour id %d of vertex %d is out of range for %d vertices",
                 static_cast<int>(k::low32(k::read_i64(neighbors.base, neighbors.stride, pushed.position))), node,
                 num_nodes);
    if (pushed.kind == k::PushResult::kQueueFull)
      mv::raisef(PyExc_RuntimeError,
                 "breadth-first queue of %d slots is full at vertex %d: the visited flags were changed during "
                 "the search", num_nodes, node);
  }
  mv::Ref flag = mv::new_int(is_labeled_component);
  return {mv::make_tuple(component.get(), flag.get()), is_labeled_component};
}

const mv::Param fcc_params[] = {{"X"}, {"connections"}};

PyObject* fcc_body(PyObject*, mv::Args& a) {
  PyObject* X = a[0].obj;
  PyObject* connections = a[1].obj;

  const int32_t num_nodes = mv::as_int(mv::getattr(X, n_n).get());
  mv::Ref visited_arr = np_zeros(num_nodes, NPY_UINT8, n_uint8);
  mv::Ref is_labeled_arr = np_zeros(num_nodes, NPY_UINT8, n_uint8);
  mv::Ref labeled_obj = mv::getattr(X, n_labeled_indices);
  mv::ArrayView labeled_indices = mv::ArrayView::acquire(labeled_obj.get(), kLabeledIndices, false);
  const int32_t labeled_count = mv::as_int(mv::getattr(X, n_labeled_count).get());

  mv::ArrayView visited_view = zeros_view(visited_arr, kFlags, num_nodes);
  mv::ArrayView is_labeled_view = zeros_view(is_labeled_arr, kFlags, num_nodes);
  uint8_t* visited = visited_view.ptr<uint8_t>();
  uint8_t* is_labeled = is_labeled_view.ptr<uint8_t>();

  if (labeled_count > labeled_indices.shape(0))
    mv::raisef(PyExc_IndexError, "labeled_count %d exceeds the %zd entries of labeled_indices", labeled_count,
               labeled_indices.shape(0));
  for (int32_t i = 0; i < labeled_count; ++i) {
    const int64_t v = k::read_i64(labeled_indices.data(), sizeof(int64_t), i);
    if (v < 0 || v >= num_nodes)
      mv::raisef(PyExc_IndexError, "labeled index %lld is out of range for %d vertices", static_cast<long long>(v),
                 num_nodes);
    is_labeled[v] = 1;
  }

  mv::Ref components = mv::check(PyList_New(0));
  mv::Ref label_arr = np_zeros(num_nodes, NPY_UINT8, n_uint8);
  mv::ArrayView label_view = zeros_view(label_arr, kFlags, num_nodes);
  uint8_t* vertix_component_label = label_view.ptr<uint8_t>();

  k::BfsQueue queue(static_cast<std::size_t>(num_nodes));
  for (int32_t start_node = 0; start_node < num_nodes; ++start_node) {
    if (visited[start_node] != 0) continue;
    Component new_component = bfs(start_node, visited, is_labeled, num_nodes, connections, queue);
    const uint8_t flag = static_cast<uint8_t>(new_component.is_labeled_component);
    for (int32_t j = 0; j < queue.back; ++j) vertix_component_label[queue.slots[static_cast<std::size_t>(j)]] = flag;
    mv::check_int(PyList_Append(components.get(), new_component.tuple.get()));
  }
  return mv::make_tuple(components.get(), label_arr.get()).release();
}

const mv::FuncSpec fcc_spec = {
    "find_connected_components",
    "find_connected_components(X, connections) -> tuple\n\n"
    "Finds the connected components of a graph by breadth-first search and flags each one that holds\n"
    "a labeled vertex.\n\n"
    "X: the input object; its n (vertex count), labeled_indices (int64 array) and labeled_count are read.\n"
    "connections: the graph, any object whose to_numpy(i) returns vertex i's neighbour ids as a\n"
    "one-dimensional int64 array (normally the connection GraphWrapper from informative_edges).\n\n"
    "Returns (components, vertix_component_label): the list of (nodes, flag) tuples in the order of their\n"
    "start vertices, nodes in breadth-first order and flag the int 1 when the component holds a labeled\n"
    "vertex, else 0; and the uint8 array holding each vertex's component flag.",
    fcc_params,
    fcc_body};

void module_body() {
  mv::bind("np", mv::import_module("numpy"));
  mv::bind_function(fcc_spec);
}

}  // namespace

MV_MODULE(pairgraph_bfs, "morvane_beta.algorithms.src.algorithm2.binaries.pairgraph_bfs", module_body)
