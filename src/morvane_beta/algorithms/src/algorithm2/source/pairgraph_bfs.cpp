// Module pairgraph_bfs: connected components of the informative-edge graph, each flagged by
// whether it holds a labeled vertex.
#include "support.hpp"
#include "pairgraph_arrays.hpp"
#include "pairgraph_bfs_kernels.hpp"

namespace {

using pairgraph_arrays::as_vec1;
using pairgraph_arrays::zeros_view;
namespace kernels = pairgraph_bfs_kernels;

const mv::ArrSpec kFlags{"uint8_t", 'u', 1, 1, true, true};            // the flag arrays made here
const mv::ArrSpec kLabeledIndices{"ITYPE_t", 'i', 8, 1, true, false};  // X.labeled_indices
const mv::ArrSpec kNeighbours{"ITYPE_t", 'i', 8, 1, false, false};     // to_numpy results

const mv::Name n_np("np"), n_n("n"), n_labeled_indices("labeled_indices"), n_labeled_count("labeled_count"),
    n_to_numpy("to_numpy");
const mv::Attr k_uint8(n_np, "uint8");

// Work units of one `to_numpy` call, against one unit per neighbour read, for the signal polls.
constexpr uint64_t kCallWork = 64;

// A uint8 array made through `np.zeros`, and its elements (one-byte elements: always in place).
struct FlagArray {
  mv::Ref array;
  mv::ArrayView view;
  mv::Elements<uint8_t> flags;

  void open(int32_t num_nodes) {
    view = zeros_view(array, kFlags, num_nodes);
    flags = view.elements<uint8_t>();
  }
  uint8_t* data() const { return flags.data(); }
};

// Sets the entry of `is_labeled` at each of the first `labeled_count` labeled indices.
void mark_labeled(const mv::ArrayView& labeled_indices, int32_t labeled_count, int32_t num_nodes, uint8_t* is_labeled) {
  if (labeled_count > labeled_indices.shape(0))
    mv::raisef(PyExc_IndexError, "labeled_count %d exceeds the %zd entries of labeled_indices", labeled_count,
               labeled_indices.shape(0));
  mv::SignalPoll poll;
  for (int32_t i = 0; i < labeled_count; ++i) {
    const int64_t v = labeled_indices.get<int64_t>(i);
    if (v < 0 || v >= num_nodes)
      mv::raisef(PyExc_IndexError, "labeled index %lld is out of range for %d vertices", static_cast<long long>(v),
                 num_nodes);
    is_labeled[v] = 1;
    poll.tick();
  }
}

// The state one call's searches share.
struct Search {
  int32_t num_nodes;
  uint8_t* visited;
  const uint8_t* is_labeled;
  kernels::BfsQueue queue;
  mv::SignalPoll poll{};

  // Breadth-first search from `start_node`, marking `visited` as vertices are discovered; `fetch_row`
  // gives a vertex's neighbour row (`.run`).  Returns the component's flag, 1 when one of its
  // vertices is labeled; on return the queue's first `back` slots hold the component in
  // breadth-first order.
  template <class FetchRow>
  int32_t bfs(int32_t start_node, FetchRow&& fetch_row) {
    queue.start(start_node, visited);
    int32_t is_labeled_component = is_labeled[start_node] != 0 ? 1 : 0;
    while (!queue.empty()) {
      fetch_row.look_ahead(queue);
      const int32_t node = queue.take();
      const auto neighbors = fetch_row(node);
      mv::check(
          kernels::push_neighbours(node, neighbors.run, visited, is_labeled, num_nodes, queue, is_labeled_component));
      poll.tick(static_cast<uint64_t>(neighbors.run.size()) + 1);
    }
    return is_labeled_component;
  }

  // The component entry (nodes, flag) of the last search: its vertices as a list of Python ints in
  // breadth-first order, and the int flag.  The poll comes before the list is made: a signal handler
  // can reach every object the collector tracks (gc.get_objects), and the list is tracked from its
  // creation, with NULL items until it is filled.
  mv::Ref component_entry(int32_t is_labeled_component) {
    poll.tick(static_cast<uint64_t>(queue.back));
    mv::Ref nodes = mv::check(PyList_New(queue.back));
    for (int32_t j = 0; j < queue.back; ++j)
      PyList_SET_ITEM(nodes.get(), j, mv::new_int(queue.slots[static_cast<std::size_t>(j)]).release());
    mv::Ref flag = mv::new_int(is_labeled_component);
    return mv::make_tuple(nodes.get(), flag.get());
  }
};

// Neighbour rows fetched by calling `connections.to_numpy(node)`: the generic path, for any object
// with that method.
struct RowsByCall {
  PyObject* connections;
  Search* search;
  void look_ahead(const kernels::BfsQueue&) const {}
  pairgraph_arrays::Vec1<int64_t> operator()(int32_t node) const {
    search->poll.tick(kCallWork);
    mv::Ref vertex = mv::new_int(node);
    return as_vec1<int64_t>(mv::call_method(connections, n_to_numpy, {vertex.get()}), kNeighbours);
  }
};

// Neighbour rows read from the storage of pairgraph's own INT64 wrapper: exactly what its `to_numpy`
// would copy, with its error for a vertex it does not hold.
struct RowsInStorage {
  mv::gw::Object* connections;
  struct Row {
    std::span<const long long> run;
  };
  // The queue holds the next vertices: their slots are fetched early, and their entries a little
  // later, once the slots have arrived.
  void look_ahead(const kernels::BfsQueue& queue) const {
    constexpr int32_t kSlotsAhead = 32, kEntriesAhead = 16;
    if (queue.front + kSlotsAhead < queue.back) {
      const int32_t ahead = queue.slots[static_cast<std::size_t>(queue.front + kSlotsAhead)];
      if (static_cast<unsigned long long>(ahead) < connections->count)
        pairgraph_arrays::prefetch_slot(connections, ahead);
    }
    if (queue.front + kEntriesAhead < queue.back) {
      const int32_t ahead = queue.slots[static_cast<std::size_t>(queue.front + kEntriesAhead)];
      if (static_cast<unsigned long long>(ahead) < connections->count)
        pairgraph_arrays::prefetch_entries(connections, ahead);
    }
  }
  Row operator()(int32_t node) const {
    if (static_cast<unsigned long long>(node) >= connections->count) mv::gw::raise_index();
    return {pairgraph_arrays::ids_of(connections, node)};
  }
};

// Searches from every vertex not visited yet, in ascending order, and lists the components.
template <class FetchRow>
void collect_components(Search& search, FetchRow&& fetch_row, PyObject* components, uint8_t* vertix_component_label) {
  for (int32_t start_node = 0; start_node < search.num_nodes; ++start_node) {
    search.poll.tick();
    if (search.visited[start_node] != 0) continue;
    const int32_t flag = search.bfs(start_node, fetch_row);
    for (int32_t j = 0; j < search.queue.back; ++j) {
      vertix_component_label[search.queue.slots[static_cast<std::size_t>(j)]] = static_cast<uint8_t>(flag);
      search.poll.tick();
    }
    mv::check_int(PyList_Append(components, search.component_entry(flag).get()));
  }
}

constexpr mv::Param find_connected_components_params[] = {{"X"}, {"connections"}};
// The neighbour lists read from pairgraph's own wrapper instead of its to_numpy copies.
const mv::WrapperArg kConnections[] = {
    {find_connected_components_params, "connections", pairgraph_arrays::kPairgraphWrapper, true}};
const mv::Native find_connected_components_storage{{}, {}, kConnections};
const mv::Native* const find_connected_components_natives[] = {&find_connected_components_storage};

PyObject* find_connected_components_body(PyObject*, mv::Args& a) {
  PyObject* X = a[0].obj;
  PyObject* connections = a[1].obj;

  const int32_t num_nodes = mv::as_int(mv::getattr(X, n_n).get());
  FlagArray visited{mv::np_array(mv::NpMake::Zeros, num_nodes, NPY_UINT8, k_uint8)};
  FlagArray is_labeled{mv::np_array(mv::NpMake::Zeros, num_nodes, NPY_UINT8, k_uint8)};
  mv::Ref labeled_obj = mv::getattr(X, n_labeled_indices);
  mv::ArrayView labeled_indices = mv::ArrayView::acquire(labeled_obj.get(), kLabeledIndices, false);
  const int32_t labeled_count = mv::as_int(mv::getattr(X, n_labeled_count).get());
  visited.open(num_nodes);
  is_labeled.open(num_nodes);
  mark_labeled(labeled_indices, labeled_count, num_nodes, is_labeled.data());

  mv::Ref components = mv::check(PyList_New(0));
  FlagArray label{mv::np_array(mv::NpMake::Zeros, num_nodes, NPY_UINT8, k_uint8)};
  label.open(num_nodes);

  Search search{num_nodes, visited.data(), is_labeled.data(), kernels::BfsQueue(static_cast<std::size_t>(num_nodes))};
  mv::gw::Object* storage = mv::native_ok(a) ? mv::gw::storage(connections, mv::gw::INT64) : nullptr;
  if (storage)
    collect_components(search, RowsInStorage{storage}, components.get(), label.data());
  else
    collect_components(search, RowsByCall{connections, &search}, components.get(), label.data());
  return mv::make_tuple(components.get(), label.array.get()).release();
}

const mv::FuncSpec find_connected_components_spec = {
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
    find_connected_components_params,
    find_connected_components_body,
    {},
    find_connected_components_natives};

void module_body() {
  mv::bind("np", mv::import_module("numpy"));
  mv::bind_function(find_connected_components_spec);
}

}  // namespace

MV_MODULE(pairgraph_bfs, "morvane_beta.algorithms.src.algorithm2.binaries.pairgraph_bfs", module_body)
