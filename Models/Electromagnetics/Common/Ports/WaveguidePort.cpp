#include "Models/Electromagnetics/Common/Ports/WaveguidePort.hpp"

#include "Base/Coefficients/CffBoundaryNormal.hpp"
#include "Base/Coefficients/CffConstant.hpp"
#include "Base/Coefficients/CompositeOperands.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Numerics/Solvers/ShiftInvertEigensolver.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <numbers>
#include <stdexcept>

namespace vornel::Electromagnetics::Common {

namespace {

using Complex = std::complex<double>;
using MatrixPtr = std::shared_ptr<const mfem::MatrixCoefficient>;
using ScalarPtr = std::shared_ptr<const mfem::Coefficient>;
using ParMatrix = std::unique_ptr<mfem::HypreParMatrix>;

constexpr double twoPi = 6.283185307179586;

mfem::Coefficient& mutableOf(ScalarPtr const& c) { return const_cast<mfem::Coefficient&>(*c); }
mfem::MatrixCoefficient& mutableOf(MatrixPtr const& c) { return const_cast<mfem::MatrixCoefficient&>(*c); }

// n^T M n, n the unit normal of the port element at the point.
ScalarPtr normalComponent(std::shared_ptr<const mfem::VectorCoefficient> const& normal, MatrixPtr const& M)
{
    auto op = [](FixedVector const& n, FixedMatrix const& m) {
        double sum = 0.0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) sum += n(i) * m(i, j) * n(j);
        return sum;
    };
    return std::make_shared<CffCompositeScalar::CffEngine<decltype(op), std::shared_ptr<const mfem::VectorCoefficient>,
                                                          MatrixPtr> const>(op, normal, M);
}

// A form on the port space's own true dofs, or, given a prolongation from the model's true
// dofs on the port (a locally refined mesh), on those.
ParMatrix assembled(mfem::ParBilinearForm& form, mfem::HypreParMatrix const* P)
{
    form.Assemble(1);
    form.Finalize(1);
    if (!P) return ParMatrix(form.ParallelAssemble());
    auto& space = *form.ParFESpace();
    mfem::HypreParMatrix local(space.GetComm(), space.GlobalVSize(), space.GetDofOffsets(), &form.SpMat());
    return ParMatrix(mfem::RAP(&local, P));
}

ParMatrix assembled(mfem::ParMixedBilinearForm& form, mfem::ParFiniteElementSpace& trial,
                    mfem::ParFiniteElementSpace& test, mfem::HypreParMatrix const* Ptrial,
                    mfem::HypreParMatrix const* Ptest)
{
    form.Assemble(1);
    form.Finalize(1);
    if (!Ptrial) return ParMatrix(form.ParallelAssemble());
    mfem::HypreParMatrix local(test.GetComm(), test.GlobalVSize(), trial.GlobalVSize(), test.GetDofOffsets(),
                               trial.GetDofOffsets(), &form.SpMat());
    return ParMatrix(mfem::RAP(Ptest, &local, Ptrial));
}

ParMatrix curlCurl(mfem::ParFiniteElementSpace& space, ScalarPtr const& s, mfem::HypreParMatrix const* P)
{
    mfem::ParBilinearForm form(&space);
    form.AddDomainIntegrator(new mfem::CurlCurlIntegrator(mutableOf(s)));
    return assembled(form, P);
}

ParMatrix vectorMass(mfem::ParFiniteElementSpace& space, MatrixPtr const& T, mfem::HypreParMatrix const* P)
{
    mfem::ParBilinearForm form(&space);
    form.AddDomainIntegrator(new mfem::VectorFEMassIntegrator(mutableOf(T)));
    return assembled(form, P);
}

ParMatrix diffusion(mfem::ParFiniteElementSpace& space, MatrixPtr const& T, mfem::HypreParMatrix const* P)
{
    mfem::ParBilinearForm form(&space);
    form.AddDomainIntegrator(new mfem::DiffusionIntegrator(mutableOf(T)));
    return assembled(form, P);
}

ParMatrix mass(mfem::ParFiniteElementSpace& space, ScalarPtr const& s, mfem::HypreParMatrix const* P)
{
    mfem::ParBilinearForm form(&space);
    form.AddDomainIntegrator(new mfem::MassIntegrator(mutableOf(s)));
    return assembled(form, P);
}

ParMatrix gradient(mfem::ParFiniteElementSpace& h1, mfem::ParFiniteElementSpace& hcurl, MatrixPtr const& T,
                   mfem::HypreParMatrix const* Ph1, mfem::HypreParMatrix const* Phcurl)
{
    mfem::ParMixedBilinearForm form(&h1, &hcurl);
    form.AddDomainIntegrator(new mfem::MixedVectorGradientIntegrator(mutableOf(T)));
    return assembled(form, h1, hcurl, Ph1, Phcurl);
}

ParMatrix add(double alpha, mfem::HypreParMatrix const& X, double beta, mfem::HypreParMatrix const& Y)
{
    return ParMatrix(mfem::Add(alpha, X, beta, Y));
}

ParMatrix fromBlocks(mfem::HypreParMatrix const* b00, mfem::HypreParMatrix const* b01, mfem::HypreParMatrix const* b10,
                     mfem::HypreParMatrix const* b11)
{
    mfem::Array2D<mfem::HypreParMatrix const*> blocks(2, 2);
    blocks(0, 0) = b00;
    blocks(0, 1) = b01;
    blocks(1, 0) = b10;
    blocks(1, 1) = b11;
    return ParMatrix(mfem::HypreParMatrixFromBlocks(blocks));
}

// The library hands the submesh out by value; moving it into shared ownership inlines a
// swap of its arrays that the compiler cannot see initialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
std::shared_ptr<mfem::ParSubMesh> portSurface(mfem::ParMesh& parent, mfem::Array<int>& attributes)
{
    return std::make_shared<mfem::ParSubMesh>(mfem::ParSubMesh::CreateFromBoundary(parent, attributes));
}
#pragma GCC diagnostic pop

// The port true dofs that carry a model essential dof of `essentialMarker`: a model
// indicator moved onto the port through the submesh, then read at the port's true dofs.
std::vector<int> portEssentialDofs(mfem::ParFiniteElementSpace& model, mfem::ParFiniteElementSpace& port,
                                   mfem::Array<int> const& essentialMarker)
{
    mfem::Array<int> list;
    model.GetEssentialTrueDofs(essentialMarker, list);
    mfem::Vector indicator(model.GetTrueVSize());
    indicator = 0.0;
    for (int i = 0; i < list.Size(); ++i) indicator(list[i]) = 1.0;
    mfem::ParGridFunction modelField(&model);
    modelField.SetFromTrueDofs(indicator);
    mfem::ParGridFunction portField(&port);
    portField = 0.0;
    mfem::ParSubMesh::Transfer(modelField, portField);
    mfem::Vector portTrue(port.GetTrueVSize());
    portField.ParallelProject(portTrue);
    std::vector<int> dofs;
    for (int i = 0; i < portTrue.Size(); ++i)
        if (portTrue(i) != 0.0) dofs.push_back(i); // NaN compares unequal: essential too.
    return dofs;
}

// The unknowns of a port cut from a locally refined mesh. The cut keeps an edge that ends
// halfway along a coarser neighbour's as an edge of its own, and the port spaces would let the
// field jump there as across a slit: the slit's sides guide modes of their own. The model's
// spaces tie such an edge to its neighbour, so the port's unknowns are the model's true dofs
// that reach the port faces, numbered anew on the processes that own them.
struct ModelPortDofs
{
    std::shared_ptr<mfem::HypreParMatrix> prolongation; // onto the port space's local dofs
    std::vector<int> fromModel;                         // per model local true dof: its number, or -1
    HYPRE_BigInt starts[2] = {0, 0};
    HYPRE_BigInt global = 0;
};

ModelPortDofs modelPortDofs(mfem::ParSubMesh const& mesh, mfem::ParFiniteElementSpace& port,
                            mfem::ParFiniteElementSpace& model)
{
    MPI_Comm const comm = model.GetComm();
    // Each port dof is one model dof; the signs differ where the two meshes run an edge
    // opposite ways.
    mfem::Array<int> const& parents = mesh.GetParentElementIDMap();
    mfem::SparseMatrix select(port.GetVSize(), model.GetVSize());
    mfem::Array<int> portDofs, modelDofs;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        port.GetElementVDofs(e, portDofs);
        model.GetBdrElementVDofs(parents[e], modelDofs);
        for (int j = 0; j < portDofs.Size(); ++j)
        {
            int const p = portDofs[j] >= 0 ? portDofs[j] : -1 - portDofs[j];
            int const m = modelDofs[j] >= 0 ? modelDofs[j] : -1 - modelDofs[j];
            select.Set(p, m, (portDofs[j] >= 0) == (modelDofs[j] >= 0) ? 1.0 : -1.0);
        }
    }
    select.Finalize();
    mfem::HypreParMatrix S(comm, port.GlobalVSize(), model.GlobalVSize(), port.GetDofOffsets(), model.GetDofOffsets(),
                           &select);
    ParMatrix const toPort(mfem::ParMult(&S, model.Dof_TrueDof_Matrix()));

    // The model true dofs some port dof reads, on the process that owns each.
    ParMatrix const fromPort(toPort->Transpose());
    ParMatrix const gram(mfem::ParMult(fromPort.get(), toPort.get()));
    mfem::Vector diagonal;
    gram->GetDiag(diagonal);
    ModelPortDofs dofs;
    dofs.fromModel.assign(static_cast<std::size_t>(model.GetTrueVSize()), -1);
    int count = 0;
    for (int i = 0; i < diagonal.Size(); ++i)
        if (diagonal(i) != 0.0) dofs.fromModel[static_cast<std::size_t>(i)] = count++;
    HYPRE_BigInt const local = count;
    HYPRE_BigInt end = 0;
    MPI_Scan(&local, &end, 1, HYPRE_MPI_BIG_INT, MPI_SUM, comm);
    MPI_Allreduce(&local, &dofs.global, 1, HYPRE_MPI_BIG_INT, MPI_SUM, comm);
    dofs.starts[0] = end - local;
    dofs.starts[1] = end;
    mfem::SparseMatrix embed(model.GetTrueVSize(), count);
    for (int i = 0; i < model.GetTrueVSize(); ++i)
        if (dofs.fromModel[static_cast<std::size_t>(i)] >= 0) embed.Set(i, dofs.fromModel[static_cast<std::size_t>(i)], 1.0);
    embed.Finalize();
    mfem::HypreParMatrix E(comm, model.GlobalTrueVSize(), dofs.global, model.GetTrueDofOffsets(), dofs.starts, &embed);
    dofs.prolongation.reset(mfem::ParMult(toPort.get(), &E));
    return dofs;
}

// The eigenpairs and whether they converged.
struct PortSolution
{
    std::vector<PortEigenmode> pairs;
    bool converged = false;
};

PortSolution solve_port_eigenmodes(int numberOfModes, Marker const& portMarker,
                                 mfem::Array<int> const& essentialAttributes, double frequency,
                                 MatrixPtr const& permittivity, MatrixPtr const& conductivity,
                                 MatrixPtr const& reluctivity, mfem::ParFiniteElementSpace& space, int order)
{
    auto& parent = *space.GetParMesh();

    // The port surface, its elements carrying the attribute of the volume behind them so
    // that the tensors are evaluated with the right material.
    mfem::Array<int> portAttributes(portMarker.getAssociatedAttributes(parent));
    auto mesh = portSurface(parent, portAttributes);
    mfem::Array<int> const& parentBoundary = mesh->GetParentElementIDMap();
    for (int i = 0; i < mesh->GetNE(); ++i)
    {
        int element = -1, info = 0;
        parent.GetBdrElementAdjacentElement(parentBoundary[i], element, info);
        mesh->SetAttribute(i, parent.GetAttribute(element));
    }
    mesh->SetAttributes();

    int const dim = mesh->Dimension();
    auto hcurl = std::make_shared<FeSpaceHCurl>(mesh.get(), order, dim, 1, 0);
    auto h1 = std::make_shared<FeSpaceHOne>(mesh.get(), order, dim, 1, mfem::BasisType::GaussLobatto, 0);
    FeSpaceHOne modelH1(&parent, order, parent.Dimension(), 1, mfem::BasisType::GaussLobatto, 0);
    // The mesh is the same on every process, refined or not: all of them take one path.
    std::unique_ptr<FeSpaceHCurl> modelHCurl;
    ModelPortDofs tDofs, zDofs;
    if (parent.Nonconforming())
    {
        modelHCurl = std::make_unique<FeSpaceHCurl>(&parent, order, parent.Dimension(), 1, 0);
        tDofs = modelPortDofs(*mesh, *hcurl, *modelHCurl);
        zDofs = modelPortDofs(*mesh, *h1, modelH1);
    }
    mfem::HypreParMatrix const* const Pt = tDofs.prolongation.get();
    mfem::HypreParMatrix const* const Pz = zDofs.prolongation.get();
    int const nt = Pt ? Pt->Width() : hcurl->GetTrueVSize();
    int const nz = Pz ? Pz->Width() : h1->GetTrueVSize();

    double const omega = twoPi * frequency;
    MatrixPtr const& eps = permittivity;
    MatrixPtr const lossy = std::make_shared<CffMatrixScalarMultiply::CffEngine const>(conductivity, -1.0 / omega);
    MatrixPtr const& nu = reluctivity;
    MatrixPtr const minusNu = std::make_shared<CffMatrixScalarMultiply::CffEngine const>(reluctivity, -1.0);
    MatrixPtr const zero = std::make_shared<CffConstantMatrix::CffEngine const>(FixedMatrix::Null);
    std::shared_ptr<const mfem::VectorCoefficient> const normal = std::make_shared<CffBoundaryNormal::CffEngine const>();
    ScalarPtr const nEpsN = normalComponent(normal, eps);
    ScalarPtr const nLossyN = normalComponent(normal, lossy);
    ScalarPtr const nNuN = normalComponent(normal, nu);
    ScalarPtr const nZeroN = normalComponent(normal, zero);

    // The shift sits below -k^2 of the fastest medium on the port, so that the eigenvalues
    // of the guided modes lie just above it. A lossy medium moves them off the real axis by
    // about omega sigma / nu: the shift follows them there, or their distances from it would
    // differ little and the iteration would settle on higher modes before the first appears.
    double m = 0.0;
    double loss = 0.0;
    for (int e = 0; e < mesh->GetNE(); ++e)
    {
        mfem::ElementTransformation* T = mesh->GetElementTransformation(e);
        mfem::IntegrationPoint centre = mfem::Geometries.GetCenter(mesh->GetElementGeometry(e));
        T->SetIntPoint(&centre);
        mfem::DenseMatrix E(3), N(3), S(3);
        mutableOf(eps).Eval(E, *T, centre);
        mutableOf(nu).Eval(N, *T, centre);
        mutableOf(conductivity).Eval(S, *T, centre);
        double const a = std::max({E(0, 0), E(1, 1), E(2, 2)});
        double const b = std::min({N(0, 0), N(1, 1), N(2, 2)});
        if (!(b > 0.0) || a / b < m) continue;
        double const lossHere = omega * std::max({S(0, 0), S(1, 1), S(2, 2)}) / b;
        loss = a / b > m ? lossHere : std::max(loss, lossHere);
        m = a / b;
    }
    // The largest loss among the fastest media, whichever processes hold them.
    double const local = m;
    Parallel::GlobalMax(m);
    if (!(local == m)) loss = 0.0;
    Parallel::GlobalMax(loss);
    double const shift = -1.1 * omega * omega * m;

    ParMatrix const Ktt = curlCurl(*hcurl, nNuN, Pt);
    ParMatrix const Ktt0 = curlCurl(*hcurl, nZeroN, Pt);
    ParMatrix const MtEps = vectorMass(*hcurl, eps, Pt);
    ParMatrix const MtLossy = vectorMass(*hcurl, lossy, Pt);
    ParMatrix const MtNu = vectorMass(*hcurl, nu, Pt);
    ParMatrix const MtZero = vectorMass(*hcurl, zero, Pt);
    ParMatrix const KzNu = diffusion(*h1, nu, Pz);
    ParMatrix const KzZero = diffusion(*h1, zero, Pz);
    ParMatrix const MzEps = mass(*h1, nEpsN, Pz);
    ParMatrix const MzLossy = mass(*h1, nLossyN, Pz);
    ParMatrix const Gnu = gradient(*h1, *hcurl, minusNu, Pz, Pt);
    ParMatrix const Gzero = gradient(*h1, *hcurl, zero, Pz, Pt);
    ParMatrix Dnu(Gnu->Transpose());
    *Dnu *= -1.0;
    ParMatrix Dzero(Gzero->Transpose());
    *Dzero *= -1.0;

    ParMatrix const Att = add(1.0, *Ktt, -omega * omega, *MtEps);
    ParMatrix const AttImag = add(1.0, *Ktt0, -omega * omega, *MtLossy);
    ParMatrix const Azz = add(-1.0, *KzNu, omega * omega, *MzEps);
    ParMatrix const AzzImag = add(-1.0, *KzZero, omega * omega, *MzLossy);
    mfem::Vector zeros(nz);
    zeros = 0.0;
    mfem::SparseMatrix zeroDiagonal(zeros);
    mfem::HypreParMatrix Z(h1->GetComm(), Pz ? zDofs.global : h1->GlobalTrueVSize(),
                           Pz ? zDofs.starts : h1->GetTrueDofOffsets(), &zeroDiagonal);

    ParMatrix A = fromBlocks(Att.get(), Gnu.get(), nullptr, Azz.get());
    ParMatrix Ai = fromBlocks(AttImag.get(), Gzero.get(), nullptr, AzzImag.get());
    ParMatrix B = fromBlocks(MtNu.get(), nullptr, Dnu.get(), &Z);
    ParMatrix Bi = fromBlocks(MtZero.get(), nullptr, Dzero.get(), &Z);

    {
        mfem::Array<int> essentialMarker(parent.bdr_attributes.Size() ? parent.bdr_attributes.Max() : 0);
        essentialMarker = 0;
        for (int a : essentialAttributes)
            if (a >= 1 && a <= essentialMarker.Size()) essentialMarker[a - 1] = 1;
        std::vector<int> tangential, longitudinal;
        if (Pt)
        {
            auto onPort = [&](mfem::ParFiniteElementSpace& model, ModelPortDofs const& dofs, std::vector<int>& out) {
                mfem::Array<int> list;
                model.GetEssentialTrueDofs(essentialMarker, list);
                for (int d : list)
                    if (dofs.fromModel[static_cast<std::size_t>(d)] >= 0)
                        out.push_back(dofs.fromModel[static_cast<std::size_t>(d)]);
            };
            onPort(*modelHCurl, tDofs, tangential);
            onPort(modelH1, zDofs, longitudinal);
        }
        else
        {
            tangential = portEssentialDofs(space, *hcurl, essentialMarker);
            longitudinal = portEssentialDofs(modelH1, *h1, essentialMarker);
        }
        mfem::Array<int> essential;
        for (auto* list : {&tangential, &longitudinal})
        {
            std::sort(list->begin(), list->end());
            list->erase(std::unique(list->begin(), list->end()), list->end());
        }
        for (int d : tangential) essential.Append(d);
        for (int d : longitudinal) essential.Append(nt + d);
        A->EliminateBC(essential, mfem::Operator::DiagonalPolicy::DIAG_ONE);
        Ai->EliminateBC(essential, mfem::Operator::DiagonalPolicy::DIAG_ZERO);
        B->EliminateBC(essential, mfem::Operator::DiagonalPolicy::DIAG_ZERO);
        Bi->EliminateBC(essential, mfem::Operator::DiagonalPolicy::DIAG_ZERO);
    }

    std::vector<Complex> eigenvalues;
    std::vector<mfem::ComplexVector> eigenvectors;
    Numerics::ShiftInvertOptions options;
    options.extraVectors = 4;
    options.maxIterations = 300;
    options.tolerance = 1e-8;
    // The complex shift shift + i loss as a real one: K - i loss M has the eigenvalues of K
    // moved by -i loss, which are moved back afterwards.
    ParMatrix const Ashifted = add(1.0, *A, loss, *Bi);
    ParMatrix const AiShifted = add(1.0, *Ai, -loss, *B);
    bool const converged = Numerics::solveGeneralizedShiftInvert(*Ashifted, *AiShifted, *B, *Bi, shift,
                                                                 numberOfModes + 1, eigenvalues, eigenvectors, options);
    for (auto& lambda : eigenvalues) lambda += Complex(0.0, loss);
    PortSolution solution{{}, converged};
    for (std::size_t k = 0; k < eigenvalues.size(); ++k)
        solution.pairs.push_back(
            {eigenvalues[k], std::move(eigenvectors[k]), mesh, hcurl, h1, tDofs.prolongation, zDofs.prolongation});
    return solution;
}


} // namespace

WaveguidePort::WaveguidePort(int numberOfModes, Marker const& portMarker, mfem::Array<int> const& essentialAttributes,
                             double frequency, MatrixPtr const& permittivity, MatrixPtr const& conductivity,
                             MatrixPtr const& reluctivity, mfem::ParFiniteElementSpace& space, int order)
{
    // The loss term divides by omega, and the modes of no frequency are none anyone asked for.
    if (!(frequency > 0.0) || !std::isfinite(frequency))
        throw ApplicationException("WaveguidePort: the frequency must be positive and finite, got {} Hz.", frequency);
    HYPRE_SetMemoryLocation(HYPRE_MEMORY_HOST);
    HYPRE_SetExecutionPolicy(HYPRE_EXEC_HOST);
    struct DeviceBack
    {
        ~DeviceBack()
        {
            if (mfem::Device::Allows(mfem::Backend::DEVICE_MASK))
            {
                HYPRE_SetMemoryLocation(HYPRE_MEMORY_DEVICE);
                HYPRE_SetExecutionPolicy(HYPRE_EXEC_DEVICE);
            }
        }
    } deviceBack;

    auto solution = solve_port_eigenmodes(numberOfModes, portMarker, essentialAttributes, frequency, permittivity,
                                        conductivity, reluctivity, space, order);
    eigenpairs_ = std::move(solution.pairs);
    // An operator with no finite eigenvalue gives no pair and has nothing to converge.
    if (!solution.converged && !eigenpairs_.empty())
        Logger::log(Verbosity::WARNING, "[WaveguidePort] subspace iteration did not fully converge.");
    std::vector<Complex> eigenvalues;
    for (auto const& pair : eigenpairs_) eigenvalues.push_back(pair.eigenvalue);
    std::vector<bool> const degenerate = degeneracyFlags(eigenvalues);
    double const omega = twoPi * frequency;
    for (int k = 0; k < numberOfModes && k < static_cast<int>(eigenpairs_.size()); ++k)
    {
        auto mode = std::make_shared<HybridPortMode>(eigenpairs_[static_cast<std::size_t>(k)],
                                                     degenerate[static_cast<std::size_t>(k)], omega, reluctivity);
        Complex const gamma = mode->getPropagationConstant();
        Logger::log(Verbosity::INFO, "[WaveguidePort] mode {}: beta={:.6f}{:+.6f}i{}", k, gamma.real(), gamma.imag(),
                    mode->isDegenerate() ? " (degenerate)" : "");
        modes_.push_back(std::move(mode));
    }
}

WaveguidePort::~WaveguidePort() = default;

std::shared_ptr<HybridPortMode> WaveguidePort::getMode(int index) const
{
    return modes_[static_cast<std::size_t>(index)];
}

// A face of a few cells has fewer modes than were asked for: its unknowns span no more.
// The count is the eigensolver's, the same on every process, so all of them refuse together.
void requirePortModes(WaveguidePort const& port, int wanted, int order, std::string_view owner)
{
    if (port.numberOfModes() < wanted)
        throw ApplicationException("{}: the port face holds only {} mode(s) at its mesh and element order {}, and "
                                   "{} were asked for; refine the port face or raise the element order.",
                                   owner, port.numberOfModes(), order, wanted);
}

std::vector<bool> WaveguidePort::degeneracyFlags(std::vector<Complex> const& eigenvalues)
{
    std::vector<bool> flags(eigenvalues.size(), false);
    auto beta = [&](std::size_t k) { return std::abs(std::sqrt(-eigenvalues[k]).real()); };
    for (std::size_t k = 1; k < eigenvalues.size(); ++k)
    {
        double const previous = beta(k - 1);
        if (previous > 0.0 && std::abs(previous - beta(k)) / previous < 0.01) flags[k - 1] = flags[k] = true;
    }
    return flags;
}

} // namespace vornel::Electromagnetics::Common
