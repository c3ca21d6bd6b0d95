// Module pairgraph: mutual k-nearest-neighbour graph and its informative edges.
#include "graph_wrapper.hpp"

namespace {

struct PairGraph {
  static constexpr const char* tp_name = "morvane_beta.algorithms.src.algorithm2.binaries.pairgraph.GraphWrapper";
  static constexpr bool with_pop = false;
};
using GW = mv::gw::Type<PairGraph>;

void module_body() {
  GW::ready_and_bind();
  mv::bind("np", mv::import_module("numpy"));
}

}  // namespace

MV_MODULE(pairgraph, "morvane_beta.algorithms.src.algorithm2.binaries.pairgraph", module_body)
