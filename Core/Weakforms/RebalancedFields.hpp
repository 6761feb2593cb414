#pragma once
// Moving a field of edge or face elements with the cells that a rebalance sends to other
// processes: the library's transfer copies the degrees of freedom without their orientation,
// which the receiving process numbers anew, so such a field arrives with flipped or foreign
// values. A discontinuous copy, whose values belong to one cell each, moves intact, and the
// field is interpolated back from it.
#include <memory>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class OrientedFieldCopies
{
  public:
    // Copies every live solution field of edge or face elements on `mesh`, before its cells
    // move. Collective only through the library's space construction.
    explicit OrientedFieldCopies(mfem::ParMesh& mesh);
    // The copies are forgotten: a field updated afterwards keeps the library's transfer.
    ~OrientedFieldCopies();
    OrientedFieldCopies(OrientedFieldCopies const&) = delete;
    OrientedFieldCopies& operator=(OrientedFieldCopies const&) = delete;

    // After the rebalance and before the fields are updated: moves the copies along.
    // Collective.
    void followRebalance();

    struct Copy;

  private:
    std::vector<std::shared_ptr<Copy>> copies_;
};

} // namespace vornel
