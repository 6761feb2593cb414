#include "Models/Electromagnetics/ExcitationCoil/LinearSystemContributions.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Models/Constraints.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Simulation/UnsteadyRunner.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Types/FixedVector.hpp"
#include "Models/Electromagnetics/ExcitationCoil/reports/CoilIntegration.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilOutputs.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilSources.hpp"
#include "Models/Electromagnetics/ExcitationCoil/CoilSpecification.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticOutputs.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <exception>
#include <format>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <vector>

namespace vornel::Electromagnetics::ExcitationCoil::LinearSystemContributions {

using TimeDomainMagnetic::TimeDomainMagneticModel;
using TimeHarmonicMagnetic::TimeHarmonicMagneticModel;

namespace {

// The circuit block of a time-domain coil is 1 x 1: its own inverse is the exact block
// preconditioner.
class IdentityPreconditioner : public mfem::IterativeSolver
{
  public:
    explicit IdentityPreconditioner(int size)
    {
        height = size;
        width = size;
    }
    void SetOperator(mfem::Operator const&) override {}
    void Mult(mfem::Vector const& x, mfem::Vector& y) const override { y = x; }
};

// What the block operator points to; it lives as long as the block system keeps the record.
struct Contribution : BlockSubMatrix
{
    mfem::DenseMatrix circuit;
    mfem::SparseMatrix coupling;
    mfem::SparseMatrix coupling_imag;
};

double constexpr twoPi = 2.0 * std::numbers::pi;

void requireVolumeMarker(Marker const& marker)
{
    if (marker.getWhere() != Where::Volume)
        throw ApplicationException("coil_cell_sums: Marker must be defined on volume elements.");
}

// The coupling vector of a coil and this process's sums over its cells, from one pass.
template <std::size_t Count>
struct CoilCellSums
{
    mfem::Vector coupling;
    std::array<double, Count> sums{};
};

// The integral over a cell of J . x, where `load` holds (J, N_i) of the cell and x's cell
// dofs are read in the element's own basis: the rule of the load, without evaluating x.
double linked(mfem::Vector const& load, mfem::GridFunction const& x, mfem::Array<int> const& vdofs,
              mfem::DofTransformation const& transformation, mfem::Vector& cellDofs)
{
    x.GetSubVector(vdofs, cellDofs);
    if (transformation.GetDofTransformation()) transformation.InvTransformPrimal(cellDofs);
    return load * cellDofs;
}

// One pass over the coil's local cells. At each point `density` evaluates the coil's
// density J once (and may put point integrands into `values`, weighted and summed here);
// the cell's load (J, N_i) then gives, over the cells of `coupled`, the coupling rows,
// scale (J, N_i), and through `cell` the linkage of J with the potentials, with the very
// rule the rows carry. The sums of `values` and `cell` are added chunk by chunk in a fixed order.
// A fault on any process reaches every process before the caller's reductions.
// `keep` picks the cells of the marker that take part (one piece of the coil).
template <std::size_t Count, typename Build, typename Density, typename Cell, typename Keep>
CoilCellSums<Count> coil_cell_sums(mfem::ParFiniteElementSpace& space, Marker const& marker, Marker const& coupled,
                                   double scale, std::mutex& lock, Build&& build, Density&& density, Cell&& cell,
                                   Keep&& keep)
{
    requireVolumeMarker(marker);
    // Boundary attributes taken as cell attributes would couple the wrong cells.
    requireVolumeMarker(coupled);
    CoilCellSums<Count> result;
    mfem::Vector local(space.GetVSize());
    local = 0.0;
    std::exception_ptr pending;
    try
    {
        mfem::ParMesh& mesh = *space.GetParMesh();
        // A process without cells builds no engines: they may read element data.
        if (mesh.GetNE() > 0)
        {
            // Engines read shared model data while they are built; the evaluation needs no lock.
            auto engines = [&] {
                std::lock_guard guard(lock);
                return build();
            }();
            // The reference shapes at the rule's points, for the element and rule last seen: the
            // cells of a coil mostly share both, and both outlive this call.
            mfem::FiniteElement const* shapesOf = nullptr;
            mfem::IntegrationRule const* shapesAt = nullptr;
            std::vector<mfem::DenseMatrix> shapes;
            mfem::Vector load, cellDofs;
            mfem::Array<int> vdofs;
            mfem::DofTransformation transformation;
            result.sums = sumOverCells<Count>(
                mesh, marker, [&](int e, mfem::IsoparametricTransformation& T, std::array<double, Count>& sum) {
                    if (!keep(e)) return;
                    mfem::FiniteElement const& fe = *space.GetFE(e);
                    int const p = fe.GetOrder();
                    auto const& rule = mfem::IntRules.Get(fe.GetGeomType(), p + 2 * p);
                    if (shapesOf != &fe || shapesAt != &rule)
                    {
                        shapes.assign(static_cast<std::size_t>(rule.GetNPoints()), mfem::DenseMatrix(fe.GetDof(), 3));
                        for (int k = 0; k < rule.GetNPoints(); ++k)
                            fe.CalcVShape(rule.IntPoint(k), shapes[static_cast<std::size_t>(k)]);
                        shapesOf = &fe;
                        shapesAt = &rule;
                    }
                    load.SetSize(fe.GetDof());
                    load = 0.0;
                    std::array<double, Count> values{};
                    for (int k = 0; k < rule.GetNPoints(); ++k)
                    {
                        auto const& ip = rule.IntPoint(k);
                        T.SetIntPoint(&ip);
                        FixedVector J, reference;
                        values.fill(0.0);
                        density(*engines, T, ip, J, values);
                        double const w = ip.weight * T.Weight();
                        // N_i = DF^-T N_i^ref, so J . N_i = (DF^-1 J) . N_i^ref.
                        T.InverseJacobian().Mult(J, reference);
                        shapes[static_cast<std::size_t>(k)].AddMult_a(w, reference, load);
                        for (std::size_t s = 0; s < Count; ++s) sum[s] += w * values[s];
                    }
                    space.GetElementVDofs(e, vdofs, transformation);
                    if (!coupled.contains(mesh.GetAttribute(e), mesh)) return;
                    cell(load, vdofs, transformation, cellDofs, sum);
                    if (transformation.GetDofTransformation()) transformation.TransformDual(load);
                    local.AddElementVector(vdofs, load);
                });
        }
    }
    catch (...)
    {
        pending = std::current_exception();
    }
    Parallel::agreeOnFailure(pending, "coil_cell_sums failed on another process.");
    result.coupling.SetSize(space.GetTrueVSize());
    space.GetProlongationMatrix()->MultTranspose(local, result.coupling);
    result.coupling *= scale;
    return result;
}

bool everyCell(int) { return true; }

// Which cells belong to each piece of a coil: the pieces are in series, so each has its own
// circuit entries. A coil of one piece takes all its cells.
class CoilPieces
{
  public:
    CoilPieces(CoilSpecification const& coil, mfem::ParMesh& mesh)
        : ids_(coil.getGroupIds()), groups_(MeshFieldManager::get<VarCoilGroup>(&mesh).gf)
    {
        if (ids_.empty()) ids_.push_back(0);
    }
    std::size_t count() const { return ids_.size(); }
    auto member(std::size_t piece) const
    {
        return [this, piece](int e) {
            return ids_.size() == 1 || static_cast<int>((*groups_)(e)) == ids_[piece];
        };
    }

  private:
    std::vector<int> ids_;
    std::shared_ptr<mfem::ParGridFunction> groups_;
};

void zeroConstrained(mfem::Vector& b, mfem::Array<int> const& constrained)
{
    for (int i : constrained) b(i) = 0.0;
}

// Every nonzero of b (NaN included) in column `column` of B, not yet finalised.
void addColumn(mfem::SparseMatrix& B, mfem::Vector const& b, int column)
{
    for (int i = 0; i < b.Size(); ++i)
        if (!(b(i) == 0.0)) B.Add(i, column, b(i));
}

// Every nonzero of b (NaN included) in column `column` of an N x `columns` matrix.
void fillColumn(mfem::SparseMatrix& B, mfem::Vector const& b, int columns, int column)
{
    B = mfem::SparseMatrix(b.Size(), columns);
    addColumn(B, b, column);
    B.Finalize();
}

template <typename Excitation>
Excitation const& excitationOf(CoilSpecification const& coil, std::string_view kind)
{
    auto const* excitation = dynamic_cast<Excitation const*>(&coil.getExcitation());
    if (!excitation)
        throw std::runtime_error(std::format("Coil '{}': its circuit block needs a {} excitation.", coil.getName(), kind));
    return *excitation;
}

// A time-domain circuit integrates its flux linkage over a time step.
double timeStepOf(CoilSpecification const&)
{
    auto const& runner = dynamic_cast<UnsteadyRunner const&>(*Simulation::getInstance().getRunner());
    return runner.getTimeStepSize();
}

struct CircuitModels
{
    std::shared_ptr<ExcitationCoilModel> coils;
    std::shared_ptr<TimeDomainMagneticModel> timeDomain;
    std::shared_ptr<TimeHarmonicMagneticModel> harmonic;
};

CircuitModels timeDomainModels()
{
    auto const& manager = *Simulation::getInstance().getModelManager();
    return {manager.has<ExcitationCoilModel>(true), manager.has<TimeDomainMagneticModel>(true), nullptr};
}

CircuitModels harmonicModels()
{
    auto const& manager = *Simulation::getInstance().getModelManager();
    return {manager.has<ExcitationCoilModel>(true), nullptr, manager.has<TimeHarmonicMagneticModel>(true)};
}

mfem::Array<int> constrainedDofs(TimeDomainMagneticModel const& model)
{
    TimeDomainMagnetic::GfMagneticVectorPotentialCorrection scratch(model.getFeSpace());
    scratch.getGridFunction() = 0.0;
    return handle_constraints(model.getConditions(), scratch, model);
}

mfem::Array<int> constrainedDofs(TimeHarmonicMagneticModel const& model)
{
    TimeHarmonicMagnetic::GfMagneticVectorPotentialResidual scratch(
        const_cast<FeSpaceHCurl&>(model.getFeSpace()));
    scratch.getGridFunction() = 0.0;
    return handle_constraints(model.getConditions(), scratch);
}

mfem::ParFiniteElementSpace& spaceOf(TimeHarmonicMagneticModel const& model)
{
    return const_cast<FeSpaceHCurl&>(model.getFeSpace());
}

std::unique_ptr<CffCoilUnitCurrentDensity::CffEngine> unitEngine(ExcitationCoilModel const& coils,
                                                                 CoilSpecification const& coil)
{
    return std::make_unique<CffCoilUnitCurrentDensity::CffEngine>(coils, &coil);
}

std::shared_ptr<CffPotentialCurrentEngine> unitVoltageEngine(ExcitationCoilModel const& coils,
                                                             CoilSpecification const& coil)
{
    return CffCoilUnitPotentialElectricCurrent(coils).makeEngine(&coil);
}

template <std::size_t Count>
void unitDensity(CffCoilUnitCurrentDensity::CffEngine& unit, mfem::ElementTransformation& T,
                 mfem::IntegrationPoint const& ip, FixedVector& J, std::array<double, Count>&)
{
    unit.evaluate(J, T, ip);
}

// Jp and, in the last sum, the point's share of the conductance -Jp . grad(phi_u), both
// from one evaluation of the gradient.
template <std::size_t Count>
void unitVoltageDensity(CffPotentialCurrentEngine& current, mfem::ElementTransformation& T,
                        mfem::IntegrationPoint const& ip, FixedVector& J, std::array<double, Count>& values)
{
    FixedVector g;
    current.evaluate(J, g, T, ip);
    values[Count - 1] = -(J * g);
}

std::mutex strandedLock;
std::mutex solidLock;
std::mutex harmonicStrandedLock;
std::mutex harmonicSolidLock;

// The pieces of a solid coil as its time-domain circuit rows read them, whether a current or
// a voltage drives the coil: for each piece, the coupling column of its unit voltage (zero on
// constrained dofs), the change of its flux linkage over the step and its conductance.
class SolidCoilPieces
{
  public:
    struct Piece
    {
        mfem::Vector column;
        double fluxChange;
        double conductance;
    };

    explicit SolidCoilPieces(CoilSpecification const& coil)
        : coil_(coil), models_(timeDomainModels()), space_(models_.timeDomain->getFeSpace()),
          conducting_(coil.getMarker() & models_.timeDomain->getMarkerWithEddyCurrents()),
          pieces_(coil, *space_.GetParMesh()), constrained_(constrainedDofs(*models_.timeDomain))
    {
    }
    int count() const { return static_cast<int>(pieces_.count()); }
    int size() const { return space_.GetTrueVSize(); }

    Piece piece(int k) const
    {
        auto const& A = models_.timeDomain->getMagneticVectorPotential().getGridFunction();
        auto const& A0 = models_.timeDomain->getMagneticVectorPotentialOld().getGridFunction();
        auto [b, sums] = coil_cell_sums<2>(
            space_, coil_.getMarker(), conducting_, -1.0, solidLock,
            [&] { return unitVoltageEngine(*models_.coils, coil_); }, unitVoltageDensity<2>,
            [&](mfem::Vector const& load, mfem::Array<int> const& vdofs, mfem::DofTransformation const& t,
                mfem::Vector& dofs, std::array<double, 2>& sum) {
                sum[0] += linked(load, A, vdofs, t, dofs) - linked(load, A0, vdofs, t, dofs);
            },
            pieces_.member(static_cast<std::size_t>(k)));
        zeroConstrained(b, constrained_);
        // The unit voltage's current runs against the coil's direction in every piece, and the
        // sum against the potential's gradient is negative in a reversed one: the conductance
        // of the piece is its size.
        return {std::move(b), sums[0], std::abs(Parallel::GetSum(sums[1]))};
    }

  private:
    CoilSpecification const& coil_;
    CircuitModels models_;
    mfem::ParFiniteElementSpace& space_;
    Marker conducting_;
    CoilPieces pieces_;
    mfem::Array<int> constrained_;
};

} // namespace

std::shared_ptr<BlockSubMatrix> contributeStrandedVoltageCoil(CoilSpecification const& coil,
                                                              BlockSystemView const& view, int blockIndex)
{
    auto const models = timeDomainModels();
    double const dt = timeStepOf(coil);
    // Read on every process, so that a value of the wrong kind fails everywhere alike.
    auto const& excitation = excitationOf<CoilExcitationVoltage>(coil, "voltage");
    double const V = excitation.getVoltage().Scalar();
    double const R = excitation.getResistance();
    double const I = excitation.getCurrent().Scalar();

    auto& space = models.timeDomain->getFeSpace();
    auto const& A = models.timeDomain->getMagneticVectorPotential().getGridFunction();
    auto const& A0 = models.timeDomain->getMagneticVectorPotentialOld().getGridFunction();
    auto [b, sums] = coil_cell_sums<1>(
        space, coil.getMarker(), coil.getMarker(), -1.0, strandedLock, [&] { return unitEngine(*models.coils, coil); },
        unitDensity<1>,
        [&](mfem::Vector const& load, mfem::Array<int> const& vdofs, mfem::DofTransformation const& t,
            mfem::Vector& dofs, std::array<double, 1>& sum) {
            sum[0] += linked(load, A, vdofs, t, dofs) - linked(load, A0, vdofs, t, dofs);
        },
        everyCell);

    // The backward-difference circuit V = R I + (Psi - Psi_old)/dt as the residual
    // dPsi + dt (R I - V); the rows are its negated derivatives.
    double r = sums[0];
    if (Parallel::isMain()) r -= dt * (V - R * I);

    auto result = std::make_shared<Contribution>();
    result->circuit.SetSize(1);
    result->circuit(0, 0) = -dt * R;
    zeroConstrained(b, constrainedDofs(*models.timeDomain));
    fillColumn(result->coupling, b, 1, 0);
    view.op.SetBlock(0, blockIndex, &result->coupling, 1.0);
    view.op.SetBlock(blockIndex, blockIndex, &result->circuit, 1.0);
    view.rhs.GetBlock(blockIndex)(0) = r;
    result->preconditioner = std::make_shared<IdentityPreconditioner>(1);
    return result;
}

std::shared_ptr<BlockSubMatrix> contributeSolidCurrentCoil(CoilSpecification const& coil, BlockSystemView const& view,
                                                           int blockIndex)
{
    double const dt = timeStepOf(coil);
    auto const& excitation = excitationOf<CoilExcitationCurrent>(coil, "current");
    SolidCoilPieces const pieces(coil);
    int const n = pieces.count();

    auto result = std::make_shared<Contribution>();
    result->circuit.SetSize(n);
    result->circuit = 0.0;
    result->coupling = mfem::SparseMatrix(pieces.size(), n);
    auto& rhs = view.rhs.GetBlock(blockIndex);
    // Each piece cancels the net eddy current through itself with its own voltage: the
    // pieces are in series, so each carries the coil's current.
    for (int k = 0; k < n; ++k)
    {
        auto const piece = pieces.piece(k);
        double const V = excitation.getPieceVoltage(static_cast<std::size_t>(k)).Scalar();
        double r = piece.fluxChange;
        if (Parallel::isMain()) r -= dt * V * piece.conductance;
        result->circuit(k, k) = dt * piece.conductance;
        addColumn(result->coupling, piece.column, k);
        rhs(k) = r;
    }
    result->coupling.Finalize();
    view.op.SetBlock(0, blockIndex, &result->coupling, 1.0);
    view.op.SetBlock(blockIndex, blockIndex, &result->circuit, 1.0);
    result->preconditioner = std::make_shared<IdentityPreconditioner>(n);
    return result;
}

std::shared_ptr<BlockSubMatrix> contributeSolidVoltageCoil(CoilSpecification const& coil, BlockSystemView const& view,
                                                           int blockIndex)
{
    double const dt = timeStepOf(coil);
    auto const& excitation = excitationOf<CoilExcitationVoltage>(coil, "voltage");
    double const V = excitation.getVoltage().Scalar();
    double const R = excitation.getResistance();
    double const I = excitation.getCurrent().Scalar();

    SolidCoilPieces const pieces(coil);
    int const n = pieces.count();

    // Entries 0 .. n-1 are the pieces' voltages with the sign of the field's source (-V_k),
    // as a current-driven coil's compensation voltages; entry n is the coil current I. Each
    // piece carries I: V_k G_k + (Psi_k - Psi_k,old)/dt = I; and the pieces are in series:
    // V_0 + ... + V_n-1 + R I = V. Both are multiplied by dt, which keeps the block symmetric.
    auto result = std::make_shared<Contribution>();
    result->circuit.SetSize(n + 1);
    result->circuit = 0.0;
    result->coupling = mfem::SparseMatrix(pieces.size(), n + 1);
    auto& rhs = view.rhs.GetBlock(blockIndex);
    double series = 0.0;
    for (int k = 0; k < n; ++k)
    {
        auto const piece = pieces.piece(k);
        double const W = -excitation.getPieceVoltage(static_cast<std::size_t>(k)).Scalar();
        series += W;
        double r = piece.fluxChange;
        if (Parallel::isMain()) r -= dt * (W * piece.conductance + I);
        result->circuit(k, k) = dt * piece.conductance;
        result->circuit(k, n) = dt;
        result->circuit(n, k) = dt;
        addColumn(result->coupling, piece.column, k);
        rhs(k) = r;
    }
    result->circuit(n, n) = -dt * R;
    rhs(n) = Parallel::isMain() ? dt * (R * I - series - V) : 0.0;
    result->coupling.Finalize();
    view.op.SetBlock(0, blockIndex, &result->coupling, 1.0);
    view.op.SetBlock(blockIndex, blockIndex, &result->circuit, 1.0);
    result->preconditioner = std::make_shared<IdentityPreconditioner>(n + 1);
    return result;
}

std::vector<double> pieceConductances(CoilSpecification const& coil)
{
    auto const& manager = *Simulation::getInstance().getModelManager();
    auto coils = manager.has<ExcitationCoilModel>(true);
    auto timeDomain = manager.has<TimeDomainMagneticModel>(false);
    auto harmonic = timeDomain ? nullptr : manager.has<TimeHarmonicMagneticModel>(true);
    auto& space = timeDomain ? static_cast<mfem::ParFiniteElementSpace&>(timeDomain->getFeSpace()) : spaceOf(*harmonic);
    CoilPieces const pieces(coil, *space.GetParMesh());
    std::vector<double> conductances;
    for (std::size_t k = 0; k < pieces.count(); ++k)
    {
        auto const sums = coil_cell_sums<1>(
                              space, coil.getMarker(), coil.getMarker(), 1.0, solidLock,
                              [&] { return unitVoltageEngine(*coils, coil); }, unitVoltageDensity<1>,
                              [](mfem::Vector const&, mfem::Array<int> const&, mfem::DofTransformation const&,
                                 mfem::Vector&, std::array<double, 1>&) {},
                              pieces.member(k))
                              .sums;
        conductances.push_back(std::abs(Parallel::GetSum(sums[0])));
    }
    return conductances;
}

namespace {

// The cells of a solid coil in which the time-harmonic field induces a current: a
// circuit's voltage cancels that current alone. Cells whose material computes no eddy
// currents carry the impressed current and nothing to cancel.
Marker inducedCurrentCells(CoilSpecification const& coil)
{
    return coil.getMarker() & EddyCurrentCells(*Simulation::getInstance().getModelManager()).conductors();
}

// The rows of one piece of a coil in a time-harmonic circuit.
struct HarmonicPiece
{
    mfem::Vector b;
    double d = 0.0;
    double r0 = 0.0;
    double r1 = 0.0;
};

// The field's real rows take b times the real circuit entry and its negated imaginary rows
// -b times the imaginary one: b times the complex increment in the complex field equation.
// Piece k of a coil has the circuit entries 2k and 2k + 1.
std::shared_ptr<Contribution> setHarmonicBlocks(BlockSystemView const& view, int blockIndex,
                                                std::vector<HarmonicPiece> const& pieces)
{
    auto result = std::make_shared<Contribution>();
    int const n = static_cast<int>(pieces.size());
    int const rows = pieces.front().b.Size();
    result->circuit.SetSize(2 * n);
    result->circuit = 0.0;
    result->coupling = mfem::SparseMatrix(rows, 2 * n);
    result->coupling_imag = mfem::SparseMatrix(rows, 2 * n);
    auto& rhs = view.rhs.GetBlock(blockIndex);
    for (int k = 0; k < n; ++k)
    {
        auto const& piece = pieces[static_cast<std::size_t>(k)];
        result->circuit(2 * k, 2 * k + 1) = piece.d;
        result->circuit(2 * k + 1, 2 * k) = piece.d;
        addColumn(result->coupling, piece.b, 2 * k);
        addColumn(result->coupling_imag, piece.b, 2 * k + 1);
        rhs(2 * k) = piece.r0;
        rhs(2 * k + 1) = piece.r1;
    }
    result->coupling.Finalize();
    result->coupling_imag.Finalize();
    view.op.SetBlock(0, blockIndex, &result->coupling, 1.0);
    view.op.SetBlock(1, blockIndex, &result->coupling_imag, -1.0);
    view.op.SetBlock(blockIndex, blockIndex, &result->circuit, 1.0);
    return result;
}

std::shared_ptr<Contribution> setHarmonicBlocks(BlockSystemView const& view, int blockIndex, mfem::Vector const& b,
                                                double d, double r0, double r1)
{
    return setHarmonicBlocks(view, blockIndex, {HarmonicPiece{b, d, r0, r1}});
}

} // namespace

std::shared_ptr<BlockSubMatrix> contributeHarmonicStrandedVoltageCoil(CoilSpecification const& coil,
                                                                      BlockSystemView const& view, int blockIndex)
{
    auto const models = harmonicModels();
    double const omega = twoPi * models.harmonic->getFrequency();
    auto const& excitation = excitationOf<CoilExcitationVoltage>(coil, "voltage");
    // A harmonic circuit holds phasors: an excitation given without an imaginary part fails
    // here, before any block is set. Every process holds the same values, so all fail alike.
    std::complex<double> const V = excitation.getVoltage().Complex();
    double const R = excitation.getResistance();
    std::complex<double> const I = excitation.getCurrent().Complex();

    auto& space = spaceOf(*models.harmonic);
    auto const& A = models.harmonic->getMagneticVectorPotential().getGridFunction();
    auto [b, psi] = coil_cell_sums<2>(
        space, coil.getMarker(), coil.getMarker(), -1.0, harmonicStrandedLock,
        [&] { return unitEngine(*models.coils, coil); }, unitDensity<2>,
        [&](mfem::Vector const& load, mfem::Array<int> const& vdofs, mfem::DofTransformation const& t,
            mfem::Vector& dofs, std::array<double, 2>& sum) {
            sum[0] += linked(load, A.imag(), vdofs, t, dofs);
            sum[1] += linked(load, A.real(), vdofs, t, dofs);
        },
        everyCell);

    // F/omega = (R I - V)/omega + j Psi: entry 0 its imaginary part, entry 1 its real part,
    // so that the circuit rows are their negated derivatives.
    double r0 = psi[1];
    double r1 = -psi[0];
    if (Parallel::isMain())
    {
        r0 += (R * I.imag() - V.imag()) / omega;
        r1 += (R * I.real() - V.real()) / omega;
    }
    zeroConstrained(b, constrainedDofs(*models.harmonic));
    return setHarmonicBlocks(view, blockIndex, b, -R / omega, r0, r1);
}

std::shared_ptr<BlockSubMatrix> contributeHarmonicSolidCurrentCoil(CoilSpecification const& coil,
                                                                   BlockSystemView const& view, int blockIndex)
{
    auto const models = harmonicModels();
    double const omega = twoPi * models.harmonic->getFrequency();
    auto const& excitation = excitationOf<CoilExcitationCurrent>(coil, "current");

    auto& space = spaceOf(*models.harmonic);
    auto const& A = models.harmonic->getMagneticVectorPotential().getGridFunction();
    CoilPieces const pieces(coil, *space.GetParMesh());
    auto const constrained = constrainedDofs(*models.harmonic);
    Marker const conducting = inducedCurrentCells(coil);
    // Read before any block is set: a voltage stored without an imaginary part fails here.
    std::vector<std::complex<double>> voltages;
    for (std::size_t k = 0; k < pieces.count(); ++k) voltages.push_back(excitation.getPieceVoltage(k).Complex());
    std::vector<HarmonicPiece> rows(pieces.count());
    // One voltage for each piece, which cancels the net eddy current through that piece.
    for (std::size_t k = 0; k < pieces.count(); ++k)
    {
        auto [b, sums] = coil_cell_sums<3>(
            space, coil.getMarker(), conducting, omega, harmonicSolidLock,
            [&] { return unitVoltageEngine(*models.coils, coil); }, unitVoltageDensity<3>,
            [&](mfem::Vector const& load, mfem::Array<int> const& vdofs, mfem::DofTransformation const& t,
                mfem::Vector& dofs, std::array<double, 3>& sum) {
                sum[0] += linked(load, A.imag(), vdofs, t, dofs);
                sum[1] += linked(load, A.real(), vdofs, t, dofs);
            },
            pieces.member(k));
        double const conductance = std::abs(Parallel::GetSum(sums[2]));
        std::complex<double> const V = voltages[k];

        // j omega Psi_u - G V = 0, imaginary part first; the circuit entries are dV / omega.
        auto& row = rows[k];
        row.r0 = omega * sums[1];
        row.r1 = -omega * sums[0];
        if (Parallel::isMain())
        {
            row.r0 -= conductance * V.imag();
            row.r1 -= conductance * V.real();
        }
        zeroConstrained(b, constrained);
        b.Neg();
        row.b.Swap(b);
        row.d = omega * conductance;
    }
    return setHarmonicBlocks(view, blockIndex, rows);
}

std::shared_ptr<BlockSubMatrix> contributeHarmonicSolidVoltageCoil(CoilSpecification const& coil,
                                                                   BlockSystemView const& view, int blockIndex)
{
    auto const models = harmonicModels();
    double const omega = twoPi * models.harmonic->getFrequency();
    auto const& excitation = excitationOf<CoilExcitationVoltage>(coil, "voltage");
    std::complex<double> const V = excitation.getVoltage().Complex();
    double const R = excitation.getResistance();
    std::complex<double> const I = excitation.getCurrent().Complex();

    auto& space = spaceOf(*models.harmonic);
    auto const& A = models.harmonic->getMagneticVectorPotential().getGridFunction();
    CoilPieces const pieces(coil, *space.GetParMesh());
    std::vector<std::complex<double>> voltages;
    for (std::size_t k = 0; k < pieces.count(); ++k) voltages.push_back(excitation.getPieceVoltage(k).Complex());
    auto const constrained = constrainedDofs(*models.harmonic);
    Marker const conducting = inducedCurrentCells(coil);
    // Pieces as a current-driven coil's, each with the field source's voltage W_k = -V_k
    // divided by omega; the last pair is the coil current I, also divided by omega, which
    // keeps the circuit's entries of one scale. Each piece carries I:
    // W_k G_k - j omega Psi_k + I = 0, imaginary part first; and the pieces are in series:
    // W_0 + ... + W_n-1 - R I + V = 0, its imaginary part first.
    std::vector<HarmonicPiece> rows(pieces.count() + 1);
    std::complex<double> series = 0.0;
    for (std::size_t k = 0; k < pieces.count(); ++k)
    {
        auto [b, sums] = coil_cell_sums<3>(
            space, coil.getMarker(), conducting, omega, harmonicSolidLock,
            [&] { return unitVoltageEngine(*models.coils, coil); }, unitVoltageDensity<3>,
            [&](mfem::Vector const& load, mfem::Array<int> const& vdofs, mfem::DofTransformation const& t,
                mfem::Vector& dofs, std::array<double, 3>& sum) {
                sum[0] += linked(load, A.imag(), vdofs, t, dofs);
                sum[1] += linked(load, A.real(), vdofs, t, dofs);
            },
            pieces.member(k));
        double const conductance = std::abs(Parallel::GetSum(sums[2]));
        std::complex<double> const W = -voltages[k];
        series += W;
        auto& row = rows[k];
        row.r0 = omega * sums[1];
        row.r1 = -omega * sums[0];
        if (Parallel::isMain())
        {
            row.r0 -= conductance * W.imag() + I.imag();
            row.r1 -= conductance * W.real() + I.real();
        }
        zeroConstrained(b, constrained);
        b.Neg();
        row.b.Swap(b);
        row.d = omega * conductance;
    }
    auto& last = rows.back();
    last.b.SetSize(rows.front().b.Size());
    last.b = 0.0;
    last.d = -R * omega;
    if (Parallel::isMain())
    {
        last.r0 = -(series.imag() - R * I.imag() + V.imag());
        last.r1 = -(series.real() - R * I.real() + V.real());
    }
    auto result = setHarmonicBlocks(view, blockIndex, rows);
    // The current enters each piece's rows, its real part the imaginary row and its
    // imaginary part the real row, as the voltages do.
    int const n = static_cast<int>(pieces.count());
    for (int k = 0; k < n; ++k)
    {
        result->circuit(2 * k, 2 * n + 1) = omega;
        result->circuit(2 * k + 1, 2 * n) = omega;
        result->circuit(2 * n, 2 * k + 1) = omega;
        result->circuit(2 * n + 1, 2 * k) = omega;
    }
    return result;
}

} // namespace vornel::Electromagnetics::ExcitationCoil::LinearSystemContributions
