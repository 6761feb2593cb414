#pragma once
// What the boundary-face and interior-penalty face assemblers share: per-point data and dof
// lists as libCEED objects, one operator assembled into or applied onto MFEM objects, the
// pairwise sum of per-context matrices and the marker rules.
#include <ceed.h>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace mfem {
template <class T>
class Array;
class FiniteElementSpace;
class Mesh;
class SparseMatrix;
class Vector;
} // namespace mfem

namespace vornel::Core::WeakForms::FastIntegrators::faces {

// Per-point data of nelem faces, Q points and ncomp components (points fastest, then
// components, then faces), copied into libCEED, with its strided restriction.
struct QData
{
    CeedVector vector = nullptr;
    CeedElemRestriction restriction = nullptr;
    QData(Ceed ceed, int nelem, int Q, int ncomp, double const* data);
    QData(QData const&) = delete;
    QData& operator=(QData const&) = delete;
    ~QData();
};

// nelem elements of P dofs each into an L-vector of size n.
CeedElemRestriction makeDofRestriction(Ceed ceed, int nelem, int P, int n, int const* offsets);

// The matrix of one ready operator (taken over and destroyed) added entry by entry to target.
void addOperatorMatrix(Ceed ceed, int n, CeedOperator op, mfem::SparseMatrix& target);

// out += op(input) for one ready operator (destroyed afterwards) whose output is an L-vector of size n.
void applyOperatorAdd(Ceed ceed, int n, CeedOperator op, CeedVector input, mfem::Vector& out);

// ((M0 + M1) + (M2 + M3)) + ...; the empty slots are skipped; an empty n x n matrix when all are.
std::unique_ptr<mfem::SparseMatrix> sumPairwise(std::vector<std::unique_ptr<mfem::SparseMatrix>> slots, int n);

// Runs work(c) for every libCEED context in order; the first exception skips the rest and is
// raised after the loop.
void forEachContext(std::function<void(std::size_t context, Ceed ceed)> const& work);

// A non-empty marker must cover every boundary attribute of the mesh.
void checkMarker(mfem::Mesh const& mesh, mfem::Array<int> const& marker, char const* who);
bool marks(mfem::Array<int> const& marker, int attribute);

// Scalar spaces whose element dofs are plain indices; others are refused by name.
void checkScalarSpace(mfem::FiniteElementSpace const& fes, char const* who);

// Runs step; on a parallel space a failure on any process is raised on all of them.
void agreeing(mfem::FiniteElementSpace& fes, char const* who, std::function<void()> const& step);

} // namespace vornel::Core::WeakForms::FastIntegrators::faces
