// Module treecut: semi-supervised clustering by cutting a minimum spanning tree.
#include "graph_wrapper.hpp"

namespace {

struct TreecutGraph {
  static constexpr const char* tp_name = "morvane_beta.algorithms.src.algorithm1.binaries.treecut.GraphWrapper";
  static constexpr bool with_pop = true;
};
using GW = mv::gw::Type<TreecutGraph>;

void module_body() {
  GW::ready_and_bind();
  mv::bind("np", mv::import_module("numpy"));
}

}  // namespace

MV_MODULE(treecut, "morvane_beta.algorithms.src.algorithm1.binaries.treecut", module_body)
