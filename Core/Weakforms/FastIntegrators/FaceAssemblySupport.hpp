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

#include "Core/MFEM/Forward.hpp"

namespace vornel::Core::WeakForms::FastIntegrators::faces {

// Per-point data of nelem faces, Q points and ncomp components (points fastest, then
// components, then faces), copied into libCEED, with its strided restriction.
// The vector and its restriction made into *vec and *restr; a libCEED failure reports here.
void makeQData(Ceed ceed, int nelem, int Q, int ncomp, double const* data, CeedVector* vec, CeedElemRestriction* restr);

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

// Owns libCEED bases and restrictions for the length of one step.
struct Handles
{
    std::vector<CeedBasis> bases;
    std::vector<CeedElemRestriction> restrictions;
    Handles() = default;
    Handles(Handles const&) = delete;
    Handles& operator=(Handles const&) = delete;
    ~Handles();
    CeedBasis add(CeedBasis b) { return bases.emplace_back(b); }
    CeedElemRestriction add(CeedElemRestriction r) { return restrictions.emplace_back(r); }
};

// The matrix of the operator  v = kernel(coeff, u)  over one face group added to target: u is
// the trial field (values, or reference gradients when trialGradient), v is tested with the
// values of testBasis.
void assembleBlock(Ceed ceed, int n, CeedQFunctionUser kernel, char const* source, int ncomp, bool trialGradient,
                   CeedElemRestriction trialRestr, CeedBasis trialBasis, CeedElemRestriction testRestr,
                   CeedBasis testBasis, QData const& coeff, mfem::SparseMatrix& target);

// out += the load of per-point data (nelem elements, Q points, ncomp components) copied to the
// dofs through the transposed basis (values, or reference gradients when gradient).
void applyLoadOp(Ceed ceed, int n, int nelem, int P, int Q, CeedBasis basis, int ncomp, double const* data,
                 CeedInt const* offsets, CeedQFunctionUser kernel, char const* source, bool gradient, char const* input,
                 mfem::Vector& out);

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

} // namespace vornel::Core::WeakForms::FastIntegrators::faces
