// The impressed source field of a ring coil in an air box, in both variants, and how it
// follows a current that changes.
#include "Base/Coefficients/CffConstant.hpp"
#include "Core/Mesh/Domain.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Models/Electromagnetics/Common/ImpressedSourceField.hpp"

#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <format>
#include <set>

using namespace vornel;
using vornel::Electromagnetics::Common::ImpressedSourceField;

namespace {

// A box of 6 x 6 x 3 cells; attribute 2 is a square ring of cells around the vertical
// axis in the middle layer.
std::string writeRingBox()
{
    return test::writeSharedMesh(std::format("impressed-ring-np{}.mesh", test::worldSize()), [] {
        auto mesh = mfem::Mesh::MakeCartesian3D(6, 6, 3, mfem::Element::HEXAHEDRON, 1.0, 1.0, 0.5);
        mfem::Vector c(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, c);
            double const d = std::max(std::abs(c(0) - 0.5), std::abs(c(1) - 0.5));
            bool const ring = d > 1.0 / 6.0 && d < 2.0 / 6.0 && c(2) > 1.0 / 6.0 && c(2) < 2.0 / 6.0;
            mesh.SetAttribute(e, ring ? 2 : 1);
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

} // namespace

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
