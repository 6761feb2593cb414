// A face rule set on a DG Maxwell face integrator is honoured by its face matrices only: the
// partial assembly of every one of them keeps the common face rule whatever is set on it.
#include "Core/Weakforms/DGMaxwellAbsorbingBoundaryIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellFluxIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellNormalJumpIntegrators.hpp"
#include "Core/Weakforms/DGMaxwellPecBoundaryIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPecInteriorIntegrator.hpp"
#include "Core/Weakforms/DGMaxwellPmlFaceIntegrator.hpp"
#include "DGMaxwellTestSupport.hpp"

#include <gtest/gtest.h>
#include <mfem.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vornel {
namespace {

using namespace Core::WeakForms;
using namespace Core::WeakForms::detail;
using namespace test::dgmaxwell;

// The factory returns a new integrator on each call because a bilinear form takes ownership of the
// integrator added to it and deletes it. One case is applied four times in the test, so a stored
// pointer would be freed after the first.
struct RuleCase
{
    std::string label;
    bool interior;
    int vdim;
    std::function<mfem::BilinearFormIntegrator*()> make;
};

// Builds a throwaway form for one level and one rule and returns its action on x. The rule goes
// onto the integrator before Assemble, since both levels read it there if they read it at all;
// null leaves the integrator's own choice in place.
mfem::Vector apply(mfem::FiniteElementSpace& fes, mfem::AssemblyLevel level, RuleCase const& c,
                   mfem::IntegrationRule const* rule, mfem::Vector const& x)
{
    mfem::BilinearForm form(&fes);
    form.SetAssemblyLevel(level);
    auto* integrator = c.make();
    if (rule) integrator->SetIntRule(rule);
    if (c.interior)
        form.AddInteriorFaceIntegrator(integrator);
    else
        form.AddBdrFaceIntegrator(integrator);
    form.Assemble();
    // Only the legacy level holds a sparse matrix, which has to be finalized before it is
    // multiplied.
    if (level == mfem::AssemblyLevel::LEGACY) form.Finalize();
    mfem::Vector y(x.Size());
    form.Mult(x, y);
    return y;
}

TEST(DGMaxwellFaceIntegrators, TheRuleSetOnOneReachesItsFaceMatricesOnly)
{
    // The same process-local work on every process: once is enough.
    VORNEL_SERIAL_ONLY();
    auto beta = std::make_shared<mfem::FunctionCoefficient>(smoothBeta);
    auto other = std::make_shared<mfem::FunctionCoefficient>([](mfem::Vector const& x) { return 2.0 + x(1) - 0.3 * x(2); });
    auto drive = std::make_shared<mfem::VectorFunctionCoefficient>(3, [](mfem::Vector const& x, mfem::Vector& v) {
        v.SetSize(3);
        v(0) = 0.7 - x(1);
        v(1) = 0.4 * x(0) - 0.5;
        v(2) = 1.0 - 0.6 * x(2) * x(0);
    });
    std::vector<RuleCase> cases;
    // The factories capture by reference, yet use only the coefficients declared above, which
    // outlive the list. The loop's own variables are copied into the case; a factory that used one
    // of them would be left with a dangling reference.
    for (bool interior : {true, false})
    {
        std::string const where = interior ? ", interior" : ", boundary";
        cases.push_back({"flux" + where, interior, 6, [&] { return new DGMaxwellFluxIntegrator(beta, other, 1.0); }});
        cases.push_back({"zero-normal" + where, interior, 1, [&] { return new DGMaxwellZeroNormalIntegrator(*beta); }});
        cases.push_back({"one-normal" + where, interior, 1, [&] { return new DGMaxwellOneNormalIntegrator(*beta, 1); }});
        cases.push_back(
            {"two-normal" + where, interior, 1, [&] { return new DGMaxwellTwoNormalIntegrator(*beta, 0, 2); }});
    }
    cases.push_back({"absorbing boundary", false, 6, [&] {
                         return new DGMaxwellAbsorbingBoundaryIntegrator({{beta, other, nullptr}}, 1.0);
                     }});
    cases.push_back({"conductor boundary", false, 6, [&] { return new DGMaxwellPecBoundaryIntegrator(beta, nullptr); }});
    cases.push_back(
        {"conductor sheet", true, 6, [&] { return new DGMaxwellPecInteriorIntegrator(beta, other, nullptr); }});
    cases.push_back({"PML faces", true, 6, [&] { return new DGMaxwellPmlFaceIntegrator(drive); }});

    // With p = 2 there are three dofs per direction. The order 2p + 1 = 5 asked for below is met
    // by three Gauss points, exact to degree 2 * 3 - 1 = 5, so a face has nine points.
    int const p = 2;
    mfem::Mesh mesh = hexBox(2, 2, 1, Geometry::Curved);
    mfem::L2_FECollection fec(p, 3, mfem::BasisType::GaussLobatto);
    // As many points per direction as dofs: fewer than the default trace rule takes.
    mfem::IntegrationRule const& rule = mfem::IntRules.Get(mfem::Geometry::SQUARE, 2 * p + 1);
    for (auto const& c : cases)
    {
        SCOPED_TRACE(c.label);
        mfem::FiniteElementSpace fes(&mesh, &fec, c.vdim);
        mfem::Vector const x = randomVector(fes.GetVSize(), 97u);
        mfem::Vector const full = apply(fes, mfem::AssemblyLevel::LEGACY, c, &rule, x);
        mfem::Vector const pa = apply(fes, mfem::AssemblyLevel::PARTIAL, c, &rule, x);
        // The rule matters on this curved mesh: the default one gives another operator.
        mfem::Vector const defaultRule = apply(fes, mfem::AssemblyLevel::LEGACY, c, nullptr, x);
        // This bound gives the next one its meaning: if both rules produced the same matrix, an
        // unchanged partial assembly would prove nothing.
        EXPECT_GT(relativeDifference(defaultRule, full), 1e-8);
        EXPECT_LT(relativeDifference(pa, apply(fes, mfem::AssemblyLevel::PARTIAL, c, nullptr, x)), 1e-14);
    }
}

} // namespace
} // namespace vornel
