// Shape5D: the shape of a supercomputer-line block: its node count, the
// sizes of its five node dimensions (a small block), the sizes of its four
// midplane dimensions and their connectivity (a large block).
// Input:  set by the scheduler with the step's block; routed with the step.
// Action: answers the shape queries the step's environment is built from.
// Caveat: a block of fewer nodes than one midplane (kMidplaneNodes) is
//         small; an unset dimension answers 0 (connectivity: TORUS).
#pragma once

#include "lib/model/FieldTable.h"

enum kqz_connectivity_t { KQZ_TORUS = 0, KQZ_MESH = 1, KQZ_EITHER = 2 };
// "Torus", "Mesh", "Either"; "" for any other value.
const char* enum_to_string(kqz_connectivity_t c);

class Shape5D : public Context {
 public:
  static constexpr int kMidplaneNodes = 512;

  int node_count = 0;
  Vector<int> node_size{0, 5};       // dimensions 0 to 4, a small block
  Vector<int> midplane_size{0, 4};   // dimensions 0 to 3, a large block
  Vector<int> connectivity{0, 4};    // dimensions 0 to 3 (kqz_connectivity_t)

  int getNodeCount() const { return node_count; }
  bool isSmall() const { return node_count > 0 && node_count < kMidplaneNodes; }
  bool isLarge() const { return node_count >= kMidplaneNodes; }
  int getNodeSize(int d) const;
  int getMidplaneSize(int d) const;
  kqz_connectivity_t getConnectivity(int d) const;
  // The four midplane dimensions, and their connectivity.
  void setABCD(int a, int b, int c, int d);
  void setConnABCD(int a, int b, int c, int d);

  using Fields = FieldTable<Field<VN_VarShape5DNodeCount, &Shape5D::node_count>,
                            Field<VN_VarShape5DNodeSize, &Shape5D::node_size>,
                            Field<VN_VarShape5DMidplaneSize, &Shape5D::midplane_size>,
                            Field<VN_VarShape5DConnectivity, &Shape5D::connectivity>>;
  VN_ROUTABLE(Shape5D, Context, VN_Shape5DType)
};

// Reads a block shape "AxBxCxD" (four whole numbers from 0 to 4096,
// separated by "x" or "X") into `dims`; answers 0 and leaves `dims` alone for
// any other text.
int parseDimension(const char* text, int dims[4]);
