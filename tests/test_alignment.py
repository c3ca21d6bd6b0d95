"""Arrays that Python code hands back (a rebound module name, an overridden method) may be valid
but not aligned to their element size.  Every function reads and writes them as it does aligned
ones: same results, same writes.  Run under the sanitizer build, a typed load of such memory fails."""
import numpy as np
import pytest

from helpers import unaligned


# ---- treecut: prim_mst ------------------------------------------------------------------------
# (prim_mst cases)


# ---- treecut: the graph searches and clusterize -----------------------------------------------
# (treecut search cases)


# ---- pairgraph --------------------------------------------------------------------------------
# (pairgraph cases)


# ---- pairgraph_bfs, pairgraph_connect, pairgraph_lp -------------------------------------------
# (pairgraph_bfs / pairgraph_connect / pairgraph_lp cases)


# ---- densegrow, postprocess -------------------------------------------------------------------
# (densegrow / postprocess cases)
