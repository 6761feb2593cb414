// The impressed source field of a ring coil in an air box, in both variants, and how it
// follows a current that changes.
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Models/Electromagnetics/Common/ImpressedSourceField.hpp"
#include "Models/Electromagnetics/Common/MarkDofsOutsideSubdomain.hpp"

#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <functional>
#include <set>
#include <utility>
#include <vector>

using namespace vornel;
using vornel::Electromagnetics::Common::ImpressedSourceField;

namespace {

// A box of 6 x 6 x 3 cells, 1 m across; attribute 2 is a square ring of cells around the
// vertical axis in the middle layer, or in the bottom layer on the box's face. With `block`,
// the column of cells at the corner x, y < 1/6 is attribute 3.
std::string writeRingBox(bool block = false, bool onTheFloor = false)
{
    auto const name = std::format("impressed-ring{}{}-np{}.mesh", block ? "-block" : "", onTheFloor ? "-floor" : "",
                                  test::worldSize());
    return test::writeSharedMesh(name, [&] {
        auto mesh = mfem::Mesh::MakeCartesian3D(6, 6, 3, mfem::Element::HEXAHEDRON, 1.0, 1.0, 0.5);
        mfem::Vector c(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, c);
            double const d = std::max(std::abs(c(0) - 0.5), std::abs(c(1) - 0.5));
            double const z = onTheFloor ? 0.0 : 1.0 / 6.0;
            bool const ring = d > 1.0 / 6.0 && d < 2.0 / 6.0 && c(2) > z && c(2) < z + 1.0 / 6.0;
            bool const corner = block && c(0) < 1.0 / 6.0 && c(1) < 1.0 / 6.0;
            mesh.SetAttribute(e, ring ? 2 : corner ? 3 : 1);
        }
        mesh.SetAttributes();
        return mesh;
    });
}

// j0 = J (1 + s x) phi: circulating around the vertical axis, uniform unless s is set.
class Circulating : public mfem::VectorCoefficient
{
  public:
    explicit Circulating(double J) : mfem::VectorCoefficient(3), J_(J) {}
    void set(double J, double s)
    {
        J_ = J;
        s_ = s;
    }
    void Eval(mfem::Vector& V, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) override
    {
        mfem::Vector x(3);
        T.Transform(ip, x);
        double const dx = x(0) - 0.5, dy = x(1) - 0.5, r = std::hypot(dx, dy);
        V.SetSize(3);
        double const J = J_ * (1.0 + s_ * x(0));
        V(0) = -J * dy / r;
        V(1) = J * dx / r;
        V(2) = 0.0;
    }
    using mfem::VectorCoefficient::Eval;

  private:
    double J_;
    double s_ = 0.0;
};

// The L2 norm of curl(a - b), or of curl a without b, over all processes.
double curlNorm(ImpressedSourceField const& a, ImpressedSourceField const* b = nullptr)
{
    mfem::ParGridFunction difference(const_cast<FeSpaceHCurl*>(&a.getFeSpace()));
    difference = a.getField();
    if (b) difference -= b->getField();
    mfem::Vector zero(3);
    zero = 0.0;
    mfem::VectorConstantCoefficient none(zero);
    return difference.ComputeCurlError(&none);
}

// The L2 norm of T0 on the cells of one attribute, over all processes.
double normOn(ImpressedSourceField const& field, int attribute)
{
    auto& mesh = *field.getFeSpace().GetParMesh();
    double local = 0.0;
    mfem::Vector value;
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        if (mesh.GetAttribute(e) != attribute) continue;
        mfem::ElementTransformation& T = *mesh.GetElementTransformation(e);
        mfem::IntegrationRule const& rule = mfem::IntRules.Get(T.GetGeometryType(), 4);
        for (int i = 0; i < rule.GetNPoints(); ++i)
        {
            T.SetIntPoint(&rule.IntPoint(i));
            field.getField().GetVectorValue(T, rule.IntPoint(i), value);
            local += rule.IntPoint(i).weight * T.Weight() * (value * value);
        }
    }
    MPI_Allreduce(MPI_IN_PLACE, &local, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return std::sqrt(local);
}

// max |a - b| over max |b|, over all processes.
double relativeDifference(mfem::ParGridFunction const& a, mfem::ParGridFunction const& b)
{
    mfem::Vector difference(a);
    difference -= b;
    double values[2] = {difference.Normlinf(), b.Normlinf()};
    MPI_Allreduce(MPI_IN_PLACE, values, 2, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return values[0] / values[1];
}

int nonzeroTrueDofs(ImpressedSourceField const& field, int& total)
{
    mfem::Vector values;
    field.getField().GetTrueDofs(values);
    int counts[2] = {0, values.Size()};
    for (int i = 0; i < values.Size(); ++i) counts[0] += values(i) != 0.0 ? 1 : 0;
    MPI_Allreduce(MPI_IN_PLACE, counts, 2, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    total = counts[1];
    return counts[0];
}

// ||curl T0 - j0|| over ||j0|| in the coil, attribute 2, and ||curl T0|| over ||j0|| in
// the air.
std::pair<double, double> misfit(ImpressedSourceField const& field, mfem::VectorCoefficient& j0)
{
    auto const& T0 = field.getField();
    auto& mesh = *T0.ParFESpace()->GetParMesh();
    double sums[3] = {0.0, 0.0, 0.0};
    mfem::Vector curl(3), j(3);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        bool const coil = mesh.GetAttribute(e) == 2;
        auto& T = *mesh.GetElementTransformation(e);
        auto const& rule = mfem::IntRules.Get(mesh.GetElementGeometry(e), 4);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            T.SetIntPoint(&rule.IntPoint(q));
            T0.GetCurl(T, curl);
            j = 0.0;
            if (coil) j0.Eval(j, T, rule.IntPoint(q));
            double const w = T.Weight() * rule.IntPoint(q).weight;
            sums[2] += w * (j * j);
            curl -= j;
            sums[coil ? 0 : 1] += w * (curl * curl);
        }
    }
    MPI_Allreduce(MPI_IN_PLACE, sums, 3, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return {std::sqrt(sums[0] / sums[2]), std::sqrt(sums[1] / sums[2])};
}

// Refines the cells whose centre and attribute `inside` takes, nonconforming.
template <typename Inside>
void refine(mfem::ParMesh& mesh, Inside const& inside)
{
    mfem::Array<int> marked;
    mfem::Vector c(3);
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mesh.GetElementCenter(e, c);
        if (inside(c, mesh.GetAttribute(e))) marked.Append(e);
    }
    mesh.GeneralRefinement(marked, -1, 0);
}

// The limited-support field of the circling current in the ring box loaded nonconforming,
// refined where `inside` says, with its misfit.
template <typename Inside>
std::pair<double, double> limitedSupport(bool onTheFloor, Inside const& inside, double* outside = nullptr)
{
    auto simulation = Simulation::New("impressed-source-field");
    simulation->getDomain()->loadMesh(writeRingBox(false, onTheFloor), {}, {}, Mesh::NonConformingOption{false, true},
                                      MeshOrdering::NONE, Partitioning::Balanced);
    mfem::ParMesh& mesh = *simulation->getDomain()->getMesh()->getParMesh();
    refine(mesh, inside);
    auto j0 = std::make_shared<Circulating>(1.0e3);
    ImpressedSourceField field(mesh, 1, Marker(Where::Volume, {2}), j0, {});
    {
        test::OutputCapture quiet;
        field.build();
    }
    if (outside)
    {
        // The largest value of T0 on a true dof of no coil cell, on any process.
        auto& space = *field.getField().ParFESpace();
        std::vector<bool> coil(static_cast<std::size_t>(space.GetVSize()), false);
        mfem::Array<int> dofs;
        for (int e = 0; e < mesh.GetNE(); ++e)
            if (mesh.GetAttribute(e) == 2)
            {
                space.GetElementVDofs(e, dofs);
                for (int d : dofs) coil[static_cast<std::size_t>(mfem::FiniteElementSpace::DecodeDof(d))] = true;
            }
        mfem::Array<int> const inCoil = Electromagnetics::Common::heldTrueDofs(space, coil);
        mfem::Vector values;
        field.getField().GetTrueDofs(values);
        for (int t : inCoil) values(t) = 0.0;
        *outside = values.Normlinf();
        Parallel::GlobalMax(*outside);
    }
    auto const result = misfit(field, *j0);
    simulation.reset();
    return result;
}

} // namespace

// Where the faces of the coil hang from coarser faces of the air, or the air beside it is
// refined, or the refinement crosses coil, cut and air, T0 is built on a cut that follows
// the hanging edges, and the coil's hanging edges take their values from coarse edges of the
// air, which stay free: curl T0 fits j0 no worse than on the coarse mesh. Held at 0, those
// coarse edges would hold the coil's field at its surface.
TEST(ImpressedSourceField, FacesHangingRoundTheCoilKeepItsFit)
{
    auto const [coarse, leak] = limitedSupport(false, [](auto const&, int) { return false; });
    EXPECT_GT(coarse, 0.0);
    EXPECT_LT(coarse, 0.3);
    for (auto const& [name, inside] :
         std::vector<std::pair<char const*, std::function<bool(mfem::Vector const&, int)>>>{
             {"coil", [](auto const&, int a) { return a == 2; }},
             {"air beside the coil", [](auto const& c, int a) { return a == 1 && c(0) > 0.5; }},
             {"half the box", [](auto const& c, int) { return c(0) < 0.5; }}})
    {
        SCOPED_TRACE(name);
        auto const [fit, air] = limitedSupport(false, inside);
        EXPECT_LE(fit, coarse);
        EXPECT_LT(air, 1.1 * leak);
    }
}

// A ring lying on the floor of the box is linked by no loop of the air: no cut exists, and
// none is needed. T0 lives in the coil's cells alone and fits j0 as well as the ring's in
// the air does with its cut.
TEST(ImpressedSourceField, ARingOnTheFloorOfTheBoxNeedsNoCut)
{
    auto const none = [](auto const&, int) { return false; };
    double const inTheAir = limitedSupport(false, none).first;
    double outside = 1.0;
    auto const [fit, air] = limitedSupport(true, none, &outside);
    EXPECT_EQ(outside, 0.0);
    EXPECT_LE(fit, inTheAir);
    EXPECT_GT(air, 0.0);
}

// Without ferromagnetic material T0 lives on an order-1 space, only in the coil and on a
// cut through the air; with it, on the requested order everywhere. Before the build the
// space has the requested order; a second build makes space and T0 anew, to the same values.
TEST(ImpressedSourceField, RingCoilInBothVariants)
{
    auto simulation = Simulation::New("impressed-source-field", writeRingBox());
    mfem::ParMesh& mesh = *simulation->getDomain()->getMesh()->getParMesh();
    auto j0 = std::make_shared<Circulating>(1.0e3);

    ImpressedSourceField limited(mesh, 2, Marker(Where::Volume, {2}), j0, {});
    EXPECT_EQ(limited.getFeSpace().GetMaxElementOrder(), 2);
    limited.build();
    EXPECT_EQ(limited.getFeSpace().GetMaxElementOrder(), 1);
    int total = 0;
    int const nonzero = nonzeroTrueDofs(limited, total);
    EXPECT_GT(nonzero, 0);
    EXPECT_LT(nonzero, total / 2);
    mfem::Vector const first(limited.getField());
    FeSpaceHCurl const* space = &limited.getFeSpace();
    limited.build();
    EXPECT_NE(&limited.getFeSpace(), space);
    mfem::Vector difference(limited.getField());
    difference -= first;
    EXPECT_LE(difference.Normlinf(), 1e-10 * first.Normlinf());

    ImpressedSourceField global(mesh, 2, Marker(Where::Volume, {2}), j0, {1, 7});
    global.build();
    EXPECT_EQ(global.getFeSpace().GetMaxElementOrder(), 2);
    EXPECT_GT(nonzeroTrueDofs(global, total), total / 2);
    auto coefficient = global.getCoefficient();
    EXPECT_EQ(const_cast<mfem::VectorCoefficient&>(*coefficient).GetVDim(), 3);
    simulation.reset();
}

// T0 is linear in j0: a current three times as large gives three times T0 without a solve,
// an unchanged one leaves it, and a current of another shape is solved anew, as a field
// built for it from the start is. The field the coefficient reads is the one updated.
TEST(ImpressedSourceField, UpdateFollowsTheCurrent)
{
    auto simulation = Simulation::New("impressed-source-field-update", writeRingBox());
    mfem::ParMesh& mesh = *simulation->getDomain()->getMesh()->getParMesh();
    for (bool iron : {false, true})
    {
        SCOPED_TRACE(iron ? "global support" : "limited support");
        std::set<int> const ferromagnetic = iron ? std::set<int>{1} : std::set<int>{};
        auto j0 = std::make_shared<Circulating>(1.0e3);
        ImpressedSourceField field(mesh, 1, Marker(Where::Volume, {2}), j0, ferromagnetic);
        {
            test::OutputCapture quiet;
            field.build();
        }
        mfem::ParGridFunction const first(field.getField());
        mfem::ParGridFunction const* read = &field.getField();
        EXPECT_FALSE(field.update());

        j0->set(3.0e3, 0.0);
        EXPECT_TRUE(field.update());
        mfem::ParGridFunction tripled(first);
        tripled *= 3.0;
        EXPECT_LT(relativeDifference(field.getField(), tripled), 1e-13);

        j0->set(3.0e3, 1.0);
        EXPECT_TRUE(field.update());
        auto fresh = std::make_shared<Circulating>(3.0e3);
        fresh->set(3.0e3, 1.0);
        ImpressedSourceField reference(mesh, 1, Marker(Where::Volume, {2}), fresh, ferromagnetic);
        {
            test::OutputCapture quiet;
            reference.build();
        }
        EXPECT_LT(relativeDifference(field.getField(), reference.getField()), 1e-6);
        EXPECT_GT(relativeDifference(field.getField(), tripled), 1e-2);
        EXPECT_EQ(&field.getField(), read);
    }
    simulation.reset();
}

// On the whole domain the mass term that makes T0 unique is weak everywhere: the curl of T0
// is the same whichever attributes are ferromagnetic, also on a body a metre across when
// every attribute is, as the time-harmonic model passes them (a mass term of weight 1 there
// took a good part of curl T0 away). What iron does is to keep T0 out of a block that the
// coil's circulation need not cross.
TEST(ImpressedSourceField, TheGaugeTakesNothingFromTheCurl)
{
    auto simulation = Simulation::New("impressed-source-field-gauge", writeRingBox(true));
    mfem::ParMesh& mesh = *simulation->getDomain()->getMesh()->getParMesh();
    auto j0 = std::make_shared<Circulating>(1.0e3);
    auto built = [&](std::set<int> ferromagnetic) {
        auto field = std::make_unique<ImpressedSourceField>(mesh, 1, Marker(Where::Volume, {2}), j0, ferromagnetic);
        test::OutputCapture quiet;
        field->build();
        return field;
    };
    // An attribute the mesh does not hold: the whole domain, with no iron in it.
    auto const none = built({7});
    double const curl = curlNorm(*none);
    ASSERT_GT(curl, 0.0);
    for (auto const& [ferromagnetic, where] : {std::pair<std::set<int>, char const*>{{1, 2, 3}, "everywhere"},
                                               {{3}, "in the block"},
                                               {{1}, "in the air"}})
    {
        SCOPED_TRACE(std::format("iron {}", where));
        EXPECT_LT(curlNorm(*built(ferromagnetic), none.get()), 1e-6 * curl);
    }
    // What stays there is the part of T0 with a curl, which this coarse ring leaves outside it.
    EXPECT_LT(normOn(*built({3}), 3), 0.2 * normOn(*none, 3));
    simulation.reset();
}
