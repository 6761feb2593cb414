/*
 * Integrates the resistive-sheet term over a face into a dense matrix for the one or two elements
 * that meet there. At each quadrature point resistiveBlock turns the outward normal into a 6 by 3
 * coupling from E to the six field rows, and addResistiveSide spreads it over that element's basis
 * functions. The second side repeats this with the normal reversed, and no entries couple the two
 * elements.
 */
#include "Core/Weakforms/DGMaxwellResistiveSurfaceIntegrator.hpp"

#include "Core/Weakforms/DGMaxwellCommon.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <format>
#include <stdexcept>

namespace vornel::Core::WeakForms {

namespace {

// Adds the side contribution of one element: block B (six rows, the three electric columns)
// times w phi_k phi_l into the element's own rows and columns, which start at `offset`.
void addResistiveSide(mfem::DenseMatrix& M, int offset, mfem::Vector const& phi, double const (&B)[6][3], double w)
{
    int const m = phi.Size();
    for (int j = 0; j < 6; ++j)
        for (int c = 0; c < 3; ++c)
        {
            double const factor = w * B[j][c];
            // Skips zero couplings, such as the diagonal of the cross-product rows; for an
            // axis-aligned normal most pairs drop out.
            if (factor == 0.0) continue;
            for (int l = 0; l < m; ++l)
            {
                double const fl = factor * phi(l);
                for (int k = 0; k < m; ++k) M(offset + j * m + k, offset + c * m + l) += phi(k) * fl;
            }
        }
}

// Rows E: the tangential projector scaled by -sigma/2; rows H: (sigma Z beta / 2) [nu]x.
void resistiveBlock(double const (&nu)[3], double sigma, double Z, double beta, double (&B)[6][3])
{
    double const cross[3][3] = {{0.0, -nu[2], nu[1]}, {nu[2], 0.0, -nu[0]}, {-nu[1], nu[0], 0.0}};
    for (int j = 0; j < 3; ++j)
        for (int c = 0; c < 3; ++c)
        {
            // Removes the normal part of E: for nu = (0, 0, 1) the x and y diagonal entries are
            // -sigma/2 and the z entry is zero.
            B[j][c] = -0.5 * sigma * ((j == c ? 1.0 : 0.0) - nu[j] * nu[c]);
            B[3 + j][c] = 0.5 * sigma * Z * beta * cross[j][c];
        }
}

} // namespace

DGMaxwellResistiveSurfaceIntegrator::DGMaxwellResistiveSurfaceIntegrator(std::shared_ptr<mfem::Coefficient> impedance,
                                                                         double R, double beta)
    : impedance_(std::move(impedance)), conductance_(1.0 / R), beta_(beta)
{
    if (!impedance_) throw std::invalid_argument("DGMaxwellResistiveSurfaceIntegrator: the wave impedance is null.");
}

DGMaxwellResistiveSurfaceIntegrator::~DGMaxwellResistiveSurfaceIntegrator() = default;

void DGMaxwellResistiveSurfaceIntegrator::AssembleFaceMatrix(mfem::FiniteElement const& el1,
                                                             mfem::FiniteElement const& el2,
                                                             mfem::FaceElementTransformations& T, mfem::DenseMatrix& M)
{
    // On a boundary face the second element contributes no dofs, and the matrix covers the first
    // element alone.
    bool const interior = T.Elem2No >= 0;
    int const N1 = el1.GetDof();
    int const N2 = interior ? el2.GetDof() : 0;
    M.SetSize(6 * (N1 + N2));
    M = 0.0;

    mfem::IntegrationRule const* rule = IntRule ? IntRule : &dgmaxwell::DefaultFaceRule(el1, el2, T);

    mfem::Vector phi1(N1), phi2(N2), normal(3);
    double B[6][3];
    for (int p = 0; p < rule->GetNPoints(); ++p)
    {
        mfem::IntegrationPoint const& ip = rule->IntPoint(p);
        T.SetAllIntPoints(&ip);
        mfem::CalcOrtho(T.Jacobian(), normal);
        // CalcOrtho returns a vector scaled by the face Jacobian. That scale enters through
        // T.Weight() below, so the normal must have unit length here.
        normal /= normal.Norml2();
        // Z is taken from the first element and used for both sides.
        double const Z = impedance_->Eval(*T.Elem1, T.GetElement1IntPoint());
        double const w = ip.weight * T.Weight();

        el1.CalcShape(T.GetElement1IntPoint(), phi1);
        double const n[3] = {normal(0), normal(1), normal(2)};
        resistiveBlock(n, conductance_, Z, beta_, B);
        addResistiveSide(M, 0, phi1, B, w);
        if (!interior) continue;

        el2.CalcShape(T.GetElement2IntPoint(), phi2);
        // Reversing the normal leaves the projector rows unchanged, as nu appears there twice, and
        // flips the sign of the cross-product rows.
        double const minus[3] = {-n[0], -n[1], -n[2]};
        resistiveBlock(minus, conductance_, Z, beta_, B);
        addResistiveSide(M, 6 * N1, phi2, B, w);
    }
}

} // namespace vornel::Core::WeakForms
