// The T-Omega solve of the time-harmonic model: the reduced scalar potential Omega on H1
// everywhere and the current vector potential T on H(curl) in the conductors, each split
// into real and imaginary parts, with the coil currents entering through impressed source
// fields T0 (curl T0 = J0). The system is assembled and solved afresh on every call.
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"

#include "Core/MFEM/EmptyRows.hpp"
#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/PerformanceTracker.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/MeshField.hpp"
#include "Core/Support/SolveOutcome.hpp"
#include "Models/Electromagnetics/Common/MarkDofsOutsideSubdomain.hpp"
#include "Models/Electromagnetics/Common/ImpressedSourceField.hpp"
#include "Models/Electromagnetics/Common/VarEddyCurrentSuppression.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticSolver.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TOmegaCoefficients.hpp"
#include "Numerics/Solvers/DirectSolver.hpp"
#include "Numerics/Solvers/HypreAmsWithAuxiliary.hpp"
#include "Numerics/Solvers/HypreSettings.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <list>
#include <memory>
#include <set>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

namespace vornel::Electromagnetics::TimeHarmonicMagnetic {

namespace {

constexpr double tOmegaTwoPi = 6.283185307179586;
constexpr double regularization = 1e-6;

// Whether a material's conductivity is other than zero at the centre of any of its
// elements on any process. Collective.
bool conductsSomewhere(mfem::ParMesh& mesh, mfem::MatrixCoefficient const& conductivity, std::set<int> const& attributes)
{
    int conducts = 0;
    mfem::DenseMatrix K(3);
    for (int e = 0; e < mesh.GetNE() && !conducts; ++e)
    {
        if (!attributes.contains(mesh.GetAttribute(e))) continue;
        mfem::ElementTransformation& T = *mesh.GetElementTransformation(e);
        mfem::IntegrationPoint const& centre = mfem::Geometries.GetCenter(mesh.GetElementBaseGeometry(e));
        T.SetIntPoint(&centre);
        const_cast<mfem::MatrixCoefficient&>(conductivity).Eval(K, T, centre);
        if (K.MaxMaxNorm() != 0.0) conducts = 1;
    }
    MPI_Allreduce(MPI_IN_PLACE, &conducts, 1, MPI_INT, MPI_MAX, mesh.GetComm());
    return conducts != 0;
}

// s c(x) v(x).
class WeightedVector : public mfem::VectorCoefficient
{
  public:
    WeightedVector(double scale, mfem::Coefficient& c, mfem::VectorCoefficient const& v)
        : mfem::VectorCoefficient(const_cast<mfem::VectorCoefficient&>(v).GetVDim()), scale_(scale), c_(c),
          v_(const_cast<mfem::VectorCoefficient&>(v))
    {
    }
    void Eval(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        v_.Eval(V, T, ip);
        V *= scale_ * c_.Eval(T, ip);
    }
    using mfem::VectorCoefficient::Eval;

  private:
    double scale_;
    mfem::Coefficient& c_;
    mfem::VectorCoefficient& v_;
};

std::unique_ptr<mfem::HypreParMatrix> scaled(mfem::HypreParMatrix const& A, double s)
{
    auto copy = std::make_unique<mfem::HypreParMatrix>(A);
    *copy *= s;
    return copy;
}

void fillAttributeMarker(std::set<int> const& attributes, int largest, mfem::Array<int>& marker)
{
    marker.SetSize(std::max(largest, 0));
    marker = 0;
    for (int a : attributes)
        if (a > 0 && a <= largest) marker[a - 1] = 1;
}

} // namespace

std::optional<double> TimeHarmonicMagneticModel::solveTOmega()
{
    PerformanceTracker timer("TimeHarmonicMagneticModel::solveTOmega");
    if (!fe_space_omega_ || !gf_omega_real_)
        throw std::runtime_error(notSetUp());
    mfem::ParMesh& mesh = *fe_space_omega_->GetParMesh();
    double const omega = tOmegaTwoPi * frequency_;
    int const largest = mesh.attributes.Size() ? mesh.attributes.Max() : 0;

    // 1. The conductors' attributes; every material's own attribute marker. A material with
    // eddy currents but no conductivity carries none, as in the vector-potential
    // formulation: T has no resistivity to take there, so it is left out of T's region.
    std::set<int> conductors;
    std::vector<bool> conducting;
    std::list<mfem::Array<int>> markers;
    std::list<std::unique_ptr<mfem::Coefficient>> coefficients;
    for (auto const& material : materials_)
    {
        auto const& associated = material->getMarker().getAssociatedAttributes();
        std::set<int> const attributes(associated.begin(), associated.end());
        bool const conducts = has_conductor_ && material->hasEddyCurrents() &&
                              conductsSomewhere(mesh, *material->getConductivity(), attributes);
        conducting.push_back(conducts);
        if (conducts) conductors.insert(attributes.begin(), attributes.end());
    }
    bool const conductor = !conductors.empty() && fe_space_t_ && gf_t_real_;

    // 2. Omega: div(mu grad Omega), material by material.
    mfem::ParBilinearForm omegaForm(fe_space_omega_.get());
    std::unique_ptr<mfem::ParBilinearForm> kForm, gForm;
    std::unique_ptr<mfem::ParMixedBilinearForm> bForm;
    if (conductor)
    {
        kForm = std::make_unique<mfem::ParBilinearForm>(fe_space_t_.get());
        gForm = std::make_unique<mfem::ParBilinearForm>(fe_space_t_.get());
        bForm = std::make_unique<mfem::ParMixedBilinearForm>(fe_space_omega_.get(), fe_space_t_.get());
    }
    // Each material's permeability on its own marker, for the operators and the loads.
    struct MaterialPart
    {
        mfem::Coefficient* mu;
        mfem::Array<int>* marker;
        bool conducting;
    };
    std::vector<MaterialPart> parts;
    std::vector<std::pair<ScalarReciprocalOfMatrix00 const*, std::string_view>> resistivities;
    for (std::size_t m = 0; m < materials_.size(); ++m)
    {
        auto const& material = materials_[m];
        auto const& associated = material->getMarker().getAssociatedAttributes();
        auto& marker = markers.emplace_back();
        fillAttributeMarker(std::set<int>(associated.begin(), associated.end()), largest, marker);
        auto& mu = *coefficients.emplace_back(std::make_unique<ScalarReciprocalOfMatrix00>(material->getReluctivity()));
        parts.push_back({&mu, &marker, bool(conducting[m])});
        omegaForm.AddDomainIntegrator(new mfem::DiffusionIntegrator(mu), marker);
        // 3. T: curl(rho curl T) with a small mass as gauge, mu T, and mu grad Omega.
        if (conductor && conducting[m])
        {
            auto& rho = *coefficients.emplace_back(std::make_unique<ScalarReciprocalOfMatrix00>(material->getConductivity()));
            resistivities.emplace_back(static_cast<ScalarReciprocalOfMatrix00 const*>(&rho), material->getName());
            auto& gauge = *coefficients.emplace_back(std::make_unique<ScaledScalar>(regularization, mu));
            kForm->AddDomainIntegrator(new mfem::CurlCurlIntegrator(rho), marker);
            kForm->AddDomainIntegrator(new mfem::VectorFEMassIntegrator(gauge), marker);
            gForm->AddDomainIntegrator(new mfem::VectorFEMassIntegrator(mu), marker);
            bForm->AddDomainIntegrator(new mfem::MixedVectorGradientIntegrator(mu), marker);
        }
    }
    omegaForm.Assemble();
    omegaForm.Finalize();
    if (conductor)
    {
        kForm->Assemble();
        kForm->Finalize();
        gForm->Assemble();
        gForm->Finalize();
        bForm->Assemble();
        bForm->Finalize();
    }
    // A conductor whose conductivity vanishes in part of it: the first such material by
    // list order, agreed by all processes before the parallel assembly.
    {
        int first = static_cast<int>(resistivities.size());
        for (std::size_t i = 0; i < resistivities.size(); ++i)
            if (resistivities[i].first->sawNonPositive())
            {
                first = static_cast<int>(i);
                break;
            }
        MPI_Allreduce(MPI_IN_PLACE, &first, 1, MPI_INT, MPI_MIN, mesh.GetComm());
        if (first < static_cast<int>(resistivities.size()))
            throw std::runtime_error(std::format(
                "TimeHarmonicMagneticModel '{}': material '{}' has eddy currents but a conductivity that is not "
                "positive in part of it, which the T-Omega formulation cannot take; give it a positive "
                "conductivity throughout, switch its eddy currents off, or use Formulation.A.",
                getModelName(), resistivities[first].second));
    }

    // 4. The gauge of Omega: one dof that a cell of the model carries, the first on the lowest
    // process that has one. A model on part of the mesh leaves the rows of the dofs that only
    // the other cells carry empty, which would leave the system singular: they take a unit
    // diagonal and keep zero, and the gauge is never one of them.
    std::unique_ptr<mfem::HypreParMatrix> A(omegaForm.ParallelAssemble());
    mfem::Array<int> gauge;
    {
        auto const untouched = emptyRows(*A);
        int first = 0;
        while (first < untouched.Size() && untouched[first] == first) ++first;
        int lowest = first < A->Height() ? mesh.GetMyRank() : mesh.GetNRanks();
        MPI_Allreduce(MPI_IN_PLACE, &lowest, 1, MPI_INT, MPI_MIN, mesh.GetComm());
        if (lowest == mesh.GetMyRank()) gauge.Append(first);
        addUnitDiagonal(*A, untouched);
    }

    // 5. T vanishes outside the conductors and on their surfaces.
    mfem::Array<int> outside;
    if (conductor)
    {
        std::vector<bool> flags(static_cast<std::size_t>(fe_space_t_->GetVSize()), false);
        Common::mark_dofs_outside_subdomain(mesh, *fe_space_t_, conductors, flags);
        // A coil's conductor is held where it lies on the outer boundary, but for its terminals:
        // free there, T keeps each an equipotential through which the current crosses as the
        // skin effect spreads it. Held, they would force the DC distribution on the current at
        // both ends, and with it on a good part of the conductor: a short bar would lose only
        // three quarters of what its eddy currents add.
        std::set<int> coils, terminals;
        for (auto const& source : sources_)
        {
            for (int a : source.marker.getAssociatedAttributes()) coils.insert(a);
            terminals.insert(source.terminals.begin(), source.terminals.end());
        }
        Common::mark_dofs_on_outer_faces(mesh, *fe_space_t_, coils, terminals, flags);
        // A cell whose eddy currents are suppressed, a stranded winding's, carries its source
        // current alone: T vanishes there as outside the conductors.
        auto const suppression = MeshFieldManager::get<Common::VarEddyCurrentSuppression>(&mesh);
        mfem::Array<int> vdofs;
        for (int e = 0; e < mesh.GetNE(); ++e)
            if (static_cast<int>((*suppression.gf)(e)) == 1)
            {
                fe_space_t_->GetElementVDofs(e, vdofs);
                for (int d : vdofs) flags[static_cast<std::size_t>(mfem::FiniteElementSpace::DecodeDof(d))] = true;
            }
        // A dof on a process boundary may touch an outside element only on a process that
        // does not own it, and a hanging dof of refined air holds the conductor's coarse face.
        outside = Common::heldTrueDofs(*fe_space_t_, flags);
    }

    // 6. The parallel matrices with their eliminations.
    delete A->EliminateRowsCols(gauge);
    std::unique_ptr<mfem::HypreParMatrix> K, G, B, Bt;
    if (conductor)
    {
        K.reset(kForm->ParallelAssemble());
        delete K->EliminateRowsCols(outside);
        G.reset(gForm->ParallelAssemble());
        G->EliminateRows(outside);
        delete G->EliminateCols(outside);
        B.reset(bForm->ParallelAssemble());
        B->EliminateRows(outside);
        delete B->EliminateCols(gauge);
        Bt.reset(B->Transpose());
    }

    // 7. The block matrix [Omega_re, Omega_im, T_re, T_im].
    int const blocks = conductor ? 4 : 2;
    mfem::Array<int> offsets(blocks + 1);
    offsets[0] = 0;
    int const nOmega = fe_space_omega_->GetTrueVSize();
    int const nT = conductor ? fe_space_t_->GetTrueVSize() : 0;
    for (int i = 0; i < blocks; ++i) offsets[i + 1] = i < 2 ? nOmega : nT;
    offsets.PartialSum();
    mfem::BlockOperator M(offsets);
    M.SetBlock(0, 0, A.get());
    M.SetBlock(1, 1, A.get());
    std::unique_ptr<mfem::HypreParMatrix> minusBt, omegaB, minusOmegaB, omegaG, minusOmegaG;
    if (conductor)
    {
        minusBt = scaled(*Bt, -1.0);
        omegaB = scaled(*B, omega);
        minusOmegaB = scaled(*B, -omega);
        omegaG = scaled(*G, omega);
        minusOmegaG = scaled(*G, -omega);
        M.SetBlock(0, 2, minusBt.get());
        M.SetBlock(1, 3, minusBt.get());
        M.SetBlock(2, 1, omegaB.get());
        M.SetBlock(2, 2, K.get());
        M.SetBlock(2, 3, minusOmegaG.get());
        M.SetBlock(3, 0, minusOmegaB.get());
        M.SetBlock(3, 2, omegaG.get());
        M.SetBlock(3, 3, K.get());
    }

    // 8. to 10. The loads of the coil sources through their impressed fields.
    mfem::BlockVector x(offsets), b(offsets);
    x = 0.0;
    b = 0.0;
    // Every attribute as the source field's iron: T0 lives on the whole domain, where an open
    // coil's needs no cut, and with one weight throughout it keeps the gradient it is solved with.
    std::set<int> everywhere;
    for (int a : mesh.attributes) everywhere.insert(a);
    for (auto const& source : sources_)
    {
        Common::ImpressedSourceField real(mesh, order_, source.marker, source.real, everywhere);
        Common::ImpressedSourceField imag(mesh, order_, source.marker, source.imag, everywhere);
        real.build();
        imag.build();
        auto const t0Real = real.getCoefficient();
        auto const t0Imag = imag.getCoefficient();
        // B = mu (T0 + T - grad Omega): the impressed field enters with the permeability of
        // the material it lies in, which in iron is not that of vacuum.
        auto omegaLoad = [&](mfem::VectorCoefficient const& t0, int block) {
            std::list<WeightedVector> loads;
            mfem::ParLinearForm form(fe_space_omega_.get());
            for (auto const& part : parts)
                form.AddDomainIntegrator(new mfem::DomainLFGradIntegrator(loads.emplace_back(1.0, *part.mu, t0)),
                                         *part.marker);
            form.Assemble();
            std::unique_ptr<mfem::HypreParVector> v(form.ParallelAssemble());
            for (int g : gauge) (*v)(g) = 0.0;
            b.GetBlock(block) += *v;
        };
        omegaLoad(*t0Real, 0);
        omegaLoad(*t0Imag, 1);
        if (!conductor) continue;
        auto tLoad = [&](mfem::VectorCoefficient const& t0, double scale, int block) {
            std::list<WeightedVector> loads;
            mfem::ParLinearForm form(fe_space_t_.get());
            for (auto const& part : parts)
                if (part.conducting)
                    form.AddDomainIntegrator(
                        new mfem::VectorFEDomainLFIntegrator(loads.emplace_back(scale, *part.mu, t0)), *part.marker);
            form.Assemble();
            std::unique_ptr<mfem::HypreParVector> v(form.ParallelAssemble());
            for (int t : outside) (*v)(t) = 0.0;
            b.GetBlock(block) += *v;
        };
        tLoad(*t0Imag, omega, 2);
        tLoad(*t0Real, -omega, 3);
    }

    // 11. Solve, directly or by GMRES with a block lower-triangular preconditioner. HYPRE's
    // error flag is sticky, and assembly leaves one behind that the set-ups would otherwise
    // report as their own failure.
    HYPRE_ClearAllErrors();
    if (solver_ && solver_->isDirectSolver())
    {
        mfem::Array2D<mfem::HypreParMatrix const*> parts(blocks, blocks);
        for (int i = 0; i < blocks; ++i)
            for (int j = 0; j < blocks; ++j)
                parts(i, j) = M.IsZeroBlock(i, j) ? nullptr
                                                  : static_cast<mfem::HypreParMatrix const*>(&M.GetBlock(i, j));
        std::unique_ptr<mfem::HypreParMatrix> whole(mfem::HypreParMatrixFromBlocks(parts));
        Numerics::DirectSolver direct(Numerics::DirectMatrixType::Unsymmetric);
        direct.setOperator(*whole);
        direct.mult(b, x);
    }
    else
    {
        std::unique_ptr<mfem::HypreParMatrix> PT;
        if (conductor) PT.reset(mfem::Add(1.0, *K, omega, *G));
        auto amgReal = makeBoomerAmg(*A, 0);
        auto amgImag = makeBoomerAmg(*A, 0);
        std::shared_ptr<mfem::HypreAMS> amsReal, amsImag;
        mfem::BlockLowerTriangularPreconditioner preconditioner(offsets);
        preconditioner.SetDiagonalBlock(0, amgReal.get());
        preconditioner.SetDiagonalBlock(1, amgImag.get());
        if (conductor)
        {
            amsReal = makeAms(*fe_space_t_, *PT, false);
            amsImag = makeAms(*fe_space_t_, *PT, false);
            preconditioner.SetDiagonalBlock(2, amsReal.get());
            preconditioner.SetDiagonalBlock(3, amsImag.get());
            preconditioner.SetBlock(2, 1, omegaB.get());
            preconditioner.SetBlock(3, 0, minusOmegaB.get());
            preconditioner.SetBlock(3, 2, omegaG.get());
        }
        mfem::GMRESSolver gmres(fe_space_omega_->GetComm());
        gmres.SetOperator(M);
        gmres.SetPreconditioner(preconditioner);
        gmres.SetKDim(200);
        gmres.SetRelTol(solver_ ? solver_->getRelativeTolerance() : 1e-8);
        gmres.SetAbsTol(0.0);
        gmres.SetMaxIter(solver_ ? std::max(solver_->getIterationNumber(), 1000) : 1000);
        gmres.SetPrintLevel(solver_ && solver_->isVerbose() ? 1 : 0);
        gmres.Mult(b, x);
        // GMRES starts from zero, so its tolerance is against the whole right-hand side: stopping
        // short of it leaves a step that has not reached its answer, and the run must say so.
        if (!gmres.GetConverged())
        {
            Logger::log(Verbosity::WARNING,
                        "TimeHarmonicMagneticModel: the T-Omega GMRES did not converge in {} iterations (relative "
                        "residual {:.2e}). Results might be inaccurate.",
                        gmres.GetNumIterations(), gmres.GetFinalRelNorm());
            SolveOutcome::noteFailure();
        }
    }

    // 12. The fields from their blocks.
    gf_omega_real_->getGridFunction().SetFromTrueDofs(x.GetBlock(0));
    gf_omega_imag_->getGridFunction().SetFromTrueDofs(x.GetBlock(1));
    if (conductor)
    {
        gf_t_real_->getGridFunction().SetFromTrueDofs(x.GetBlock(2));
        gf_t_imag_->getGridFunction().SetFromTrueDofs(x.GetBlock(3));
    }
    else if (gf_t_real_ && gf_t_imag_)
    {
        // Every material with eddy currents has no conductivity: no current flows in them.
        gf_t_real_->getGridFunction() = 0.0;
        gf_t_imag_->getGridFunction() = 0.0;
    }

    // 13. The relative residual, over all processes.
    mfem::Vector r(b.Size());
    M.Mult(x, r);
    r -= b;
    MPI_Comm comm = fe_space_omega_->GetComm();
    double const rNorm = std::sqrt(mfem::InnerProduct(comm, r, r));
    double const bNorm = std::sqrt(mfem::InnerProduct(comm, b, b));
    return bNorm > 0.0 ? rNorm / bNorm : rNorm;
}

} // namespace vornel::Electromagnetics::TimeHarmonicMagnetic
