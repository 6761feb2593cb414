#pragma once
// Geometric checks run on every distributed mesh the system builds: a quality check that
// warns about inverted and nearly degenerate elements, and a validity check that refuses
// non-finite geometry on every process at once.
namespace mfem {
class ParMesh;
}

namespace vornel {

class CheckMesh
{
  public:
    CheckMesh() = delete;

    // Collective; only logs.
    static void checkCurvedElementJacobians(mfem::ParMesh& mesh);
    // Collective; every process throws when any process has non-finite geometry.
    static void validateFiniteGeometry(mfem::ParMesh& mesh);
};

} // namespace vornel
