#pragma once
// Boundary-face and interior-penalty face terms of a scalar field assembled through libCEED.
// Marker arrays are indexed by boundary attribute minus one; an empty marker selects no face.
// On a parallel space every process must call these together: failures are agreed on first.
#include <memory>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms::FastIntegrators {

// Sum over the marked boundary elements of w |J| c phi_i phi_j, at the rule of order 2p.
std::unique_ptr<mfem::SparseMatrix> assembleBoundaryMass(mfem::FiniteElementSpace& fes, mfem::Coefficient& coef,
                                                         mfem::Array<int> const& marker);

// Sum over the marked boundary elements of phi_i times w (f . nJ) when vcoef is given, else
// w |J| coef, at the rule of order p + 1. At least one coefficient must be given.
std::unique_ptr<mfem::Vector> assembleBoundaryLoad(mfem::FiniteElementSpace& fes, mfem::Coefficient* coef,
                                                   mfem::VectorCoefficient* vcoef, mfem::Array<int> const& marker);

// Interior-penalty face terms of -div(Q grad u) on all interior faces (interiorFaces) and the
// boundary faces of the marked attributes:
//   -<{Q grad u . n}, [v]> + sigma <[u], {Q grad v . n}> + kappa <{Q |J_F| / |J_K|} [u], [v]>.
// Interior faces shared with another process are refused: the library's parallel path
// assembles those.
std::unique_ptr<mfem::SparseMatrix> assembleDGDiffusionFaces(mfem::FiniteElementSpace& fes, mfem::Coefficient& Q,
                                                             double sigma, double kappa, bool interiorFaces,
                                                             mfem::Array<int> const* boundaryMarker);

// The load of the boundary value g imposed weakly on the marked boundary faces:
//   sigma <g, Q grad v . n> + kappa <g Q |J_F| / |J_K|, v>.
std::unique_ptr<mfem::Vector> assembleDGDirichletLoad(mfem::FiniteElementSpace& fes, mfem::Coefficient& g,
                                                      mfem::Coefficient& Q, double sigma, double kappa,
                                                      mfem::Array<int> const& marker);

// True when some process of the space's mesh has interior faces shared with another process.
// Collective on a parallel mesh.
bool hasSharedFaces(mfem::FiniteElementSpace& fes);

} // namespace vornel::Core::WeakForms::FastIntegrators
