/*
 * Turns surface electric and magnetic currents into a face load vector for the six E and H
 * components. At each face point the current model is evaluated with the outward unit normal,
 * evaluateSurfaceSourceFlux combines the currents with the impedance and beta, and the result is
 * tested against the element's basis functions. The one-element overload loads a single side; the
 * two-element overload does the same for both, with the normal reversed for the second.
 */
#include "Core/Weakforms/DGMaxwellSurfaceSourceIntegrator.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <stdexcept>

namespace vornel::Core::WeakForms {

std::array<double, 6> evaluateSurfaceSourceFlux(mfem::Vector const& n, mfem::Vector const& J, mfem::Vector const& M,
                                                double Z, double beta)
{
    // The E rows get -J/2 - beta/(2Z) n x M and the H rows -M/2 + Z beta/2 n x J, so Z must not be
    // zero. For n = (0, 0, 1), J = (1, 0, 0), M = 0, Z = 2 and beta = 1, entry 0 is -0.5 and entry
    // 4 is 1.
    std::array<double, 6> value{};
    for (int k = 0; k < 3; ++k)
    {
        value[k] = -0.5 * J(k);
        value[3 + k] = -0.5 * M(k);
    }
    double const h = 0.5 * beta;
    double const aE = h / Z;
    double const aH = Z * h;
    for (int k = 0; k < 3; ++k)
    {
        int const k1 = (k + 1) % 3, k2 = (k + 2) % 3;
        value[k] -= aE * (n(k1) * M(k2) - n(k2) * M(k1));
        value[3 + k] += aH * (n(k1) * J(k2) - n(k2) * J(k1));
    }
    return value;
}

DGMaxwellSurfaceSourceIntegrator::DGMaxwellSurfaceSourceIntegrator(std::shared_ptr<SurfaceCurrentModel> model,
                                                                   std::shared_ptr<mfem::Coefficient> impedance,
                                                                   double beta)
    : model_(std::move(model)), impedance_(std::move(impedance)), beta_(beta)
{
    if (!model_) throw std::invalid_argument("DGMaxwellSurfaceSourceIntegrator: the current model is null.");
    if (!impedance_) throw std::invalid_argument("DGMaxwellSurfaceSourceIntegrator: the impedance is null.");
}

DGMaxwellSurfaceSourceIntegrator::~DGMaxwellSurfaceSourceIntegrator() = default;

// The base class declares this overload pure virtual, so it needs a body. The source acts on
// faces, so there is no element contribution and the vector is left untouched.
void DGMaxwellSurfaceSourceIntegrator::AssembleRHSElementVect(mfem::FiniteElement const&, mfem::ElementTransformation&,
                                                              mfem::Vector&)
{
}

mfem::IntegrationRule const& DGMaxwellSurfaceSourceIntegrator::rule(mfem::FiniteElement const& el1, int order_p,
                                                                    mfem::FaceElementTransformations& Tr) const
{
    if (IntRule) return *IntRule;
    // Twice the basis order covers the product of two functions of that order, with the element
    // map's weight order on top. A rule set by the caller takes precedence.
    int const order = Tr.Elem1->OrderW() + 2 * order_p + (el1.Space() == mfem::FunctionSpace::Pk ? 1 : 0);
    return mfem::IntRules.Get(Tr.GetGeometryType(), order);
}

double DGMaxwellSurfaceSourceIntegrator::impedanceAt(mfem::FaceElementTransformations& Tr) const
{
    return impedance_->Eval(*Tr.Elem1, Tr.GetElement1IntPoint());
}

void DGMaxwellSurfaceSourceIntegrator::AssembleRHSElementVect(mfem::FiniteElement const& el,
                                                              mfem::FaceElementTransformations& Tr,
                                                              mfem::Vector& elvect)
{
    int const nd = el.GetDof();
    elvect.SetSize(6 * nd);
    elvect = 0.0;
    mfem::IntegrationRule const& ir = rule(el, el.GetOrder(), Tr);
    mfem::Vector shape(nd);
    FixedVector n;
    for (int p = 0; p < ir.GetNPoints(); ++p)
    {
        mfem::IntegrationPoint const& ip = ir.IntPoint(p);
        Tr.SetAllIntPoints(&ip);
        el.CalcShape(Tr.GetElement1IntPoint(), shape);
        mfem::CalcOrtho(Tr.Jacobian(), n);
        // The flux formula expects a unit normal; the face area scale enters once, through
        // Tr.Weight() below.
        n /= n.Norml2();
        double const Z = impedanceAt(Tr);
        auto const [J, M] = model_->eval(n, Tr, ip);
        std::array<double, 6> const value = evaluateSurfaceSourceFlux(n, J, M, Z, beta_);
        double const w = Tr.Weight() * ip.weight;
        for (int c = 0; c < 6; ++c)
            for (int i = 0; i < nd; ++i) elvect(c * nd + i) += w * value[c] * shape(i);
    }
}

void DGMaxwellSurfaceSourceIntegrator::AssembleRHSElementVect(mfem::FiniteElement const& el1,
                                                              mfem::FiniteElement const& el2,
                                                              mfem::FaceElementTransformations& Tr,
                                                              mfem::Vector& elvect)
{
    int const nd1 = el1.GetDof();
    int const nd2 = el2.GetDof();
    elvect.SetSize(6 * (nd1 + nd2));
    elvect = 0.0;
    // The higher of the two orders sets the rule, so one set of points serves both sides.
    mfem::IntegrationRule const& ir = rule(el1, std::max(el1.GetOrder(), el2.GetOrder()), Tr);
    mfem::Vector shape1(nd1), shape2(nd2);
    FixedVector n;
    for (int p = 0; p < ir.GetNPoints(); ++p)
    {
        mfem::IntegrationPoint const& ip = ir.IntPoint(p);
        Tr.SetAllIntPoints(&ip);
        el1.CalcShape(Tr.GetElement1IntPoint(), shape1);
        el2.CalcShape(Tr.GetElement2IntPoint(), shape2);
        mfem::CalcOrtho(Tr.Jacobian(), n);
        n /= n.Norml2();
        FixedVector const minus(-n(0), -n(1), -n(2));
        // One impedance, read from the first element, serves both sides.
        double const Z = impedanceAt(Tr);
        auto const [J1, M1] = model_->eval(n, Tr, ip);
        std::array<double, 6> const first = evaluateSurfaceSourceFlux(n, J1, M1, Z, beta_);
        // The model is asked again with the reversed normal, since its currents may depend on the
        // side; the first side's values are not reused.
        auto const [J2, M2] = model_->eval(minus, Tr, ip);
        std::array<double, 6> const second = evaluateSurfaceSourceFlux(minus, J2, M2, Z, beta_);
        double const w = Tr.Weight() * ip.weight;
        for (int c = 0; c < 6; ++c)
        {
            for (int i = 0; i < nd1; ++i) elvect(c * nd1 + i) += w * first[c] * shape1(i);
            // The second element's entries follow the 6 * nd1 entries of the first, grouped by
            // component. With nd1 = nd2 = 8, c = 2 and j = 3 land at 48 + 16 + 3 = 67.
            for (int j = 0; j < nd2; ++j) elvect(6 * nd1 + c * nd2 + j) += w * second[c] * shape2(j);
        }
    }
}

} // namespace vornel::Core::WeakForms
