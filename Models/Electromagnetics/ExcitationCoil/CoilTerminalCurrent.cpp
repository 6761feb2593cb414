/*
 * Integrates the dot product of a current density and a potential gradient over one coil's cells,
 * and returns the negated result as the coil's current. The entry function picks the harmonic or
 * time-domain density and passes a pointwise integrand to a shared quadrature loop. That loop sums
 * over local cells, then over processes, so each process must make the call, even one that holds
 * no cell of the coil.
 */
#include "Models/Electromagnetics/ExcitationCoil/CoilTerminalCurrent.hpp"

#include "Core/Coefficients/FastFieldEvaluation.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Types/FixedVector.hpp"
#include "Models/Electromagnetics/ExcitationCoil/ExcitationCoilModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticOutputs.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticModel.hpp"
#include "Models/Electromagnetics/TimeHarmonicMagnetic/TimeHarmonicMagneticOutputs.hpp"

#include <mfem.hpp>

#include <array>
#include <exception>

namespace vornel::Electromagnetics::ExcitationCoil {

namespace {

// Sum over the local coil cells of w * f(T, ip, out) for the `Count` integrands, reduced over
// all processes once every process has finished without a fault.
template <std::size_t Count, typename F>
std::array<double, Count> integrateOverCoil(mfem::ParFiniteElementSpace& space, Marker const& marker, F&& f)
{
    // Starts at zero, so a process without coil cells adds nothing to the reduction.
    std::array<double, Count> sums{};
    std::exception_ptr failure;
    // An exception leaving here on one process would strand the others in the collective calls
    // below, so it is held until all processes have reached the agreement step.
    try
    {
        mfem::ParMesh& mesh = *space.GetParMesh();
        mfem::IsoparametricTransformation T;
        std::array<double, Count> values{};
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            if (!marker.contains(mesh.GetAttribute(e))) continue;
            mesh.GetElementTransformation(e, &T);
            int const p = space.GetFE(e)->GetOrder();
            // The rule's order is three times the element's: order 2 asks for a rule exact to
            // degree 6.
            auto const& rule = mfem::IntRules.Get(mesh.GetElementBaseGeometry(e), p + 2 * p);
            for (int k = 0; k < rule.GetNPoints(); ++k)
            {
                auto const& ip = rule.IntPoint(k);
                // Must come before the integrand and T.Weight(), which both use the transformation
                // at its current point.
                T.SetIntPoint(&ip);
                f(T, ip, values);
                double const w = ip.weight * T.Weight();
                for (std::size_t s = 0; s < Count; ++s) sums[s] += w * values[s];
            }
        }
    }
    catch (...)
    {
        failure = std::current_exception();
    }
    // Has to precede the reduction, so that no partial sum from a failed process is used.
    Parallel::agreeOnFailure(failure, "The coil current integral failed on another process.");
    Parallel::AllReduce(sums.data(), static_cast<int>(Count), Parallel::Reduction::Sum);
    return sums;
}

} // namespace

Value integrateTerminalCurrent(ExcitationCoilModel const& model, CoilSpecification const& coil)
{
    auto const& models = *Simulation::getInstance().getModelManager();
    FastGradientGridFunctionCoefficient gradient(&model.getGeneralizedSourcePotential().getGridFunction());
    if (ExcitationCoilModel::isHarmonic())
    {
        auto const harmonic = models.has<TimeHarmonicMagnetic::TimeHarmonicMagneticModel>(true);
        TimeHarmonicMagnetic::CffElectricCurrentDensity::CffEngine current(*harmonic);
        auto& space = const_cast<FeSpaceHCurl&>(harmonic->getFeSpace());
        // The gradient is real, so one pass gives both parts as two separate real integrals.
        auto const sums = integrateOverCoil<2>(space, coil.getMarker(), [&](auto& T, auto const& ip, auto& out) {
            FixedVector g, Jre, Jim;
            gradient.Eval(g, T, ip);
            const_cast<mfem::VectorCoefficient&>(current.real()).Eval(Jre, T, ip);
            const_cast<mfem::VectorCoefficient&>(current.imag()).Eval(Jim, T, ip);
            out[0] = g * Jre;
            out[1] = g * Jim;
        });
        // Both parts change sign: sums of -3 and 4 give the current 3 - 4i.
        return Value::NewComplex(-sums[0], -sums[1]);
    }
    auto const timeDomain = models.has<TimeDomainMagnetic::TimeDomainMagneticModel>(true);
    TimeDomainMagnetic::CffElectricCurrentDensity::CffEngine current(*timeDomain);
    auto const sums = integrateOverCoil<1>(timeDomain->getFeSpace(), coil.getMarker(), [&](auto& T, auto const& ip, auto& out) {
        FixedVector g, J;
        gradient.Eval(g, T, ip);
        current.evaluate(J, T, ip);
        out[0] = g * J;
    });
    return Value(-sums[0]);
}

} // namespace vornel::Electromagnetics::ExcitationCoil
