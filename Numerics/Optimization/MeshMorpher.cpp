/*
 * Turns displacements prescribed on some vertices into new positions for the whole mesh by solving
 * one sparse linear system per coordinate. The constructor stores the reference coordinates,
 * numbers the interior vertices and assembles the matrix, which later calls reuse unchanged. morph
 * solves for the interior, writes the positions and hands over to applyVertexPositions, which
 * updates the node field and records the minimum determinant that maxFeasibleScale reads after
 * each trial. morphAdjoint runs the same solver on a gradient without touching the mesh. Positions
 * are written as reference plus displacement, so successive morphs do not accumulate.
 */
#include "Numerics/Optimization/MeshMorpher.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Numerics/Solvers/SolverOutput.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <format>
#include <fstream>
#include <iostream>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>

namespace vornel::Numerics::Optimization {

namespace {

// The word "tangled" is part of a contract: the shape optimisation driver searches the exception
// text for "tangl" to tell a bad step from other failures. The %f format prints six decimals, so a
// minimum of -1e-9 appears as -0.000000.
std::string tangleMessage(double minimum)
{
    char value[64];
    std::snprintf(value, sizeof value, "%f", minimum);
    return std::string("MeshMorpher: mesh tangled \u2014 min element Jacobian ") + value + " <= 0 after morph";
}

} // namespace

MeshMorpher::MeshMorpher(Mesh const& mesh, std::vector<int> const& design_vertex_ids,
                         std::vector<int> const& outer_vertex_ids)
    : mesh_(mesh), pmesh_(*mesh.getParMesh()), design_ids_(design_vertex_ids), outer_ids_(outer_vertex_ids)
{
    Admission admission(Admits, "MeshMorpher");
    for (int id : design_ids_) admission.whole("design_vertex_ids", id);
    for (int id : outer_ids_) admission.whole("outer_vertex_ids", id);
    // Each process contributes 1, so the sum is the number of ranks.
    if (Parallel::GetSum(1) > 1)
        throw std::runtime_error("MeshMorpher: shape optimisation is serial-only; run with a single MPI rank");
    n_ = pmesh_.GetNV();
    // Coordinates are interleaved by vertex: y of vertex 2 sits at 3 * 2 + 1 = 7.
    reference_.resize(3 * static_cast<std::size_t>(n_));
    for (int v = 0; v < n_; ++v)
    {
        double const* x = pmesh_.GetVertex(v);
        for (int c = 0; c < 3; ++c) reference_[3 * std::size_t(v) + std::size_t(c)] = x[c];
    }
    auto checkId = [this](int v, char const* list) {
        if (v < 0 || v >= n_)
            throw std::out_of_range(std::format("MeshMorpher: {} vertex {} is not a vertex of the mesh (0..{})", list,
                                                v, n_ - 1));
    };
    boundary_.assign(std::size_t(n_), 0);
    // -1 marks a vertex without a prescribed displacement. Otherwise the entry is its position in
    // the design list, and a vertex listed twice keeps the later position.
    design_index_.assign(std::size_t(n_), -1);
    for (std::size_t k = 0; k < design_ids_.size(); ++k)
    {
        checkId(design_ids_[k], "design");
        boundary_[std::size_t(design_ids_[k])] = 1;
        design_index_[std::size_t(design_ids_[k])] = static_cast<int>(k);
    }
    // Outer vertices are flagged as boundary but get no design index, which is how morph later
    // gives them a displacement of zero.
    for (int v : outer_ids_)
    {
        checkId(v, "outer");
        boundary_[std::size_t(v)] = 1;
    }
    // The matrix needs both the adjacency and the interior numbering, so it is assembled last.
    // With five vertices of which 0 and 3 are boundary, vertices 1, 2 and 4 become unknowns 0, 1
    // and 2.
    buildAdjacency();
    interior_index_.assign(std::size_t(n_), -1);
    n_interior_ = 0;
    for (int v = 0; v < n_; ++v)
        if (!boundary_[std::size_t(v)]) interior_index_[std::size_t(v)] = n_interior_++;
    assembleInteriorLaplacian();
}

// Defined here because destroying the unique_ptr to the sparse matrix needs its complete type,
// which mfem.hpp supplies.
MeshMorpher::~MeshMorpher() = default;

void MeshMorpher::buildAdjacency()
{
    // Sets drop the repeats that arise when several elements share a pair of vertices, and leave
    // each list sorted. All pairs within an element count, so a hexahedron links a vertex to the
    // seven others and not just along its edges.
    std::vector<std::set<int>> neighbours(static_cast<std::size_t>(n_));
    mfem::Array<int> vertices;
    for (int e = 0; e < pmesh_.GetNE(); ++e)
    {
        pmesh_.GetElementVertices(e, vertices);
        for (int a : vertices)
            for (int b : vertices)
                if (a != b) neighbours[std::size_t(a)].insert(b);
    }
    adjacency_.resize(std::size_t(n_));
    for (int v = 0; v < n_; ++v)
        adjacency_[std::size_t(v)].assign(neighbours[std::size_t(v)].begin(), neighbours[std::size_t(v)].end());
}

void MeshMorpher::assembleInteriorLaplacian()
{
    laplacian_ = std::make_unique<mfem::SparseMatrix>(std::max(n_interior_, 0));
    for (int v = 0; v < n_; ++v)
    {
        int const r = interior_index_[std::size_t(v)];
        if (r < 0) continue;
        auto const& around = adjacency_[std::size_t(v)];
        // The diagonal counts all neighbours, boundary ones included, while the -1 entries go to
        // interior neighbours only; morph puts the boundary part on the right-hand side. A vertex
        // without neighbours gets 1.0, since a zero row would make the matrix singular.
        laplacian_->Add(r, r, around.empty() ? 1.0 : double(around.size()));
        for (int b : around)
            if (int const c = interior_index_[std::size_t(b)]; c >= 0) laplacian_->Add(r, c, -1.0);
    }
    laplacian_->Finalize(1, true);
}

std::vector<double> MeshMorpher::solveInterior(std::vector<double> const& rhs) const
{
    // An empty result is fine for both callers, which index it only through interior_index_
    // entries that are not negative.
    if (n_interior_ == 0) return {};
    std::vector<double> x(std::size_t(n_interior_), 0.0);
    // Both vectors wrap existing storage without a copy: the solver only reads b, and what it
    // writes to X lands in the returned x.
    mfem::Vector b(const_cast<double*>(rhs.data()), n_interior_);
    mfem::Vector X(x.data(), n_interior_);
    // Type 0 with one sweep is symmetric Gauss-Seidel; conjugate gradients need a symmetric
    // preconditioner, which a forward sweep alone is not.
    mfem::GSSmoother smoother(*laplacian_, 0, 1);
    mfem::CGSolver cg;
    cg.SetOperator(*laplacian_);
    cg.SetPreconditioner(smoother);
    cg.SetRelTol(std::min(tolerance_, 1e-12));
    cg.SetAbsTol(0.0);
    cg.SetMaxIter(max_iterations_);
    Numerics::setSolverOutput(cg, false);
    cg.iterative_mode = true;
    cg.Mult(b, X);
    // Missing the tolerance is reported but not an error; the last iterate is still returned and
    // used.
    if (!cg.GetConverged())
        std::cerr << "[MeshMorpher] warning: interior Laplace CG did not converge in " << cg.GetNumIterations()
                  << " iters (final rel. norm " << cg.GetFinalRelNorm() << ")\n";
    return x;
}

void MeshMorpher::writePositions(std::vector<double> const& displacements)
{
    for (int v = 0; v < n_; ++v)
    {
        double* x = pmesh_.GetVertex(v);
        for (int c = 0; c < 3; ++c)
        {
            std::size_t const i = 3 * std::size_t(v) + std::size_t(c);
            x[c] = reference_[i] + displacements[i];
        }
    }
}

void MeshMorpher::morph(std::vector<double> const& dd)
{
    if (dd.size() != 3 * design_ids_.size())
        throw std::invalid_argument("MeshMorpher::morph: design_displacements size mismatch");
    std::vector<double> displacement(3 * std::size_t(n_), 0.0);
    // The components do not couple, so each is a separate solve with the same matrix. An interior
    // vertex with four neighbours, one a design vertex moved by 0.004 and three held outer ones,
    // has the equation 4x = 0.004 and moves by 0.001.
    for (int c = 0; c < 3; ++c)
    {
        std::vector<double> rhs(std::size_t(n_interior_), 0.0);
        for (int v = 0; v < n_; ++v)
        {
            int const r = interior_index_[std::size_t(v)];
            if (r < 0) continue;
            for (int b : adjacency_[std::size_t(v)])
                if (int const k = design_index_[std::size_t(b)]; k >= 0)
                    rhs[std::size_t(r)] += dd[3 * std::size_t(k) + std::size_t(c)];
        }
        auto const x = solveInterior(rhs);
        for (int v = 0; v < n_; ++v)
        {
            double value = 0.0;
            if (int const r = interior_index_[std::size_t(v)]; r >= 0)
                value = x[std::size_t(r)];
            else if (int const k = design_index_[std::size_t(v)]; k >= 0)
                value = dd[3 * std::size_t(k) + std::size_t(c)];
            displacement[3 * std::size_t(v) + std::size_t(c)] = value;
        }
    }
    // The vertices must be written first, as applyVertexPositions reads them back from the mesh.
    // If that call throws for a tangled mesh, the displaced positions stay until the next reset or
    // morph.
    writePositions(displacement);
    applyVertexPositions();
}

std::vector<double> MeshMorpher::morphAdjoint(std::vector<double> const& w_hat) const
{
    if (static_cast<int>(w_hat.size()) != n_)
        throw std::invalid_argument("MeshMorpher::morphAdjoint: w_hat size must equal n_vertices");
    // Only interior entries enter the solve. Entries of w_hat at vertices that are purely outer
    // are never read, because those vertices do not move.
    std::vector<double> r(std::size_t(n_interior_), 0.0);
    for (int v = 0; v < n_; ++v)
        if (int const i = interior_index_[std::size_t(v)]; i >= 0) r[std::size_t(i)] = w_hat[std::size_t(v)];
    // L is symmetric: its transpose solve is the same solve.
    auto const z = solveInterior(r);
    std::vector<double> result(design_ids_.size(), 0.0);
    for (std::size_t k = 0; k < design_ids_.size(); ++k)
    {
        int const v = design_ids_[k];
        // The design vertex's own entry is the direct part, since it moves exactly as prescribed;
        // the loop adds what reaches it through interior neighbours. With one interior vertex of
        // four neighbours and w_hat 4 there, z is 1 and each adjacent design vertex gains 1.
        double sum = w_hat[std::size_t(v)];
        for (int b : adjacency_[std::size_t(v)])
            if (int const i = interior_index_[std::size_t(b)]; i >= 0) sum += z[std::size_t(i)];
        result[k] = sum;
    }
    return result;
}

double MeshMorpher::applyVertexPositions()
{
    // When a mesh has a node field, element geometry is computed from it and not from the
    // vertices, so it has to be brought in line before the determinants are taken.
    if (mfem::GridFunction* nodes = pmesh_.GetNodes())
    {
        auto const* space = nodes->FESpace();
        if (space->GetMaxElementOrder() == 1)
        {
            int const vdim = space->GetVDim();
            // The two orderings place a component differently: for vertex 5, component 2, vdim 3
            // and 100 vertices, the index is 17 by vdim and 205 by nodes.
            bool const byVdim = space->GetOrdering() == mfem::Ordering::byVDIM;
            for (int v = 0; v < n_; ++v)
                for (int j = 0; j < vdim; ++j)
                    (*nodes)(byVdim ? v * vdim + j : j * n_ + v) = pmesh_.GetVertex(v)[j];
        }
        else
        {
            // The vertex positions as a linear field, interpolated into the node space:
            // curved elements become straight-sided.
            int const dim = pmesh_.Dimension();
            mfem::H1_FECollection linearCollection(1, dim);
            mfem::FiniteElementSpace linearSpace(&pmesh_, &linearCollection, dim, mfem::Ordering::byVDIM);
            mfem::GridFunction linear(&linearSpace);
            for (int v = 0; v < n_; ++v)
                for (int j = 0; j < dim; ++j) linear(v * dim + j) = pmesh_.GetVertex(v)[j];
            mfem::GridFunction straight(nodes->FESpace());
            straight.ProjectGridFunction(linear);
            *nodes = straight;
        }
    }
    mesh_.markModified();
    // The value is recorded before the check, so minJacobian() holds the failing number even when
    // this throws. With tangle_check_ off the caller judges the value itself.
    min_jacobian_ = computeMinJacobian();
    if (min_jacobian_ <= 0.0 && tangle_check_) throw std::runtime_error(tangleMessage(min_jacobian_));
    return min_jacobian_;
}

void MeshMorpher::reset()
{
    // Zero displacements restore the stored coordinates; a mesh with higher-order nodes comes back
    // straight-sided, not with its original curvature.
    writePositions(std::vector<double>(3 * std::size_t(n_), 0.0));
    applyVertexPositions();
}

double MeshMorpher::computeMinJacobian() const
{
    if (pmesh_.GetNE() == 0) return 0.0;
    double minimum = std::numeric_limits<double>::infinity();
    mfem::IsoparametricTransformation T;
    for (int e = 0; e < pmesh_.GetNE(); ++e)
    {
        pmesh_.GetElementTransformation(e, &T);
        // The determinant is sampled once per element, at the centre of its reference shape.
        mfem::IntegrationPoint const& centre = mfem::Geometries.GetCenter(pmesh_.GetElementBaseGeometry(e));
        T.SetIntPoint(&centre);
        double const det = T.Jacobian().Det();
        // A NaN determinant does not replace the minimum.
        if (det < minimum) minimum = det;
    }
    return minimum;
}

double MeshMorpher::maxFeasibleScale(std::vector<double> const& dd, double j_min_fraction, int iterations)
{
    Admission(Admits, "MeshMorpher.max_feasible_scale").whole("iters", iterations);
    // Trial steps may invert elements, so the exception is switched off during the search and the
    // earlier setting is restored on both the normal and the throwing exit.
    bool const check = tangle_check_;
    tangle_check_ = false;
    double s = 0.0;
    try
    {
        // The reset makes min_jacobian_ the reference value, which the threshold on the next line
        // is built from.
        reset();
        double const threshold = j_min_fraction * min_jacobian_;
        morph(dd);
        if (min_jacobian_ >= threshold)
        {
            s = 1.0;
        }
        else
        {
            // lo is the largest fraction accepted so far, or 0, and hi is a rejected one. If the
            // true limit is 0.6, the trials 0.5, 0.75 and 0.625 leave lo at 0.5 and hi at 0.625.
            // With no iterations the result is 0.
            double lo = 0.0;
            double hi = 1.0;
            std::vector<double> scaled(dd.size());
            for (int it = 0; it < iterations; ++it)
            {
                double const mid = 0.5 * (lo + hi);
                for (std::size_t i = 0; i < dd.size(); ++i) scaled[i] = mid * dd[i];
                morph(scaled);
                if (min_jacobian_ >= threshold)
                    lo = mid;
                else
                    hi = mid;
            }
            s = lo;
        }
        reset();
    }
    catch (...)
    {
        tangle_check_ = check;
        throw;
    }
    tangle_check_ = check;
    return s;
}

void MeshMorpher::writeMesh(std::string const& path) const
{
    std::ostringstream text;
    // The qualified call bypasses ParMesh's override and prints the plain serial format. Printing
    // to memory first means the target is opened only once the text exists.
    pmesh_.mfem::Mesh::Print(text);
    std::ofstream file(path);
    if (!file) throw std::runtime_error(std::format("MeshMorpher.write_mesh: cannot open '{}' for writing", path));
    std::istringstream lines(text.str());
    for (std::string line; std::getline(lines, line);)
        if (line.empty() || line.front() != '#') file << line << '\n';
    // Closing flushes the buffer, so a late write error shows up in the stream state tested next.
    file.close();
    if (!file) throw std::runtime_error(std::format("MeshMorpher.write_mesh: cannot write '{}'", path));
}

} // namespace vornel::Numerics::Optimization
