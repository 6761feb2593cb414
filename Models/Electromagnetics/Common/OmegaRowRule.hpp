#pragma once
// The forms of Omega's rows in the T-Omega formulations -- the Laplacian (mu grad Omega,
// grad psi), the coupling (mu T, grad psi) and the loads (mu T0, grad psi) -- are one form
// wherever T or T0 is a gradient, and Omega absorbs such a field exactly only where they
// integrate alike. On an affine element each form's own rule takes its polynomial
// integrand exactly for a piecewise-constant permeability, and each keeps it. Elsewhere
// (curved elements, hexahedra that are no parallelepipeds) the integrands are rational, no
// rule is exact, and all take one: that of order 2 p + W + 1 for Omega of order p, W the
// order of the Jacobian determinant, which is at least what any of them takes while T is
// of order p or lower.
#include "Core/Mesh/MeshField.hpp"

#include <fem/bilininteg.hpp>
#include <fem/lininteg.hpp>

#include <type_traits>
#include <utility>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::Common {

// Which elements of a mesh have an affine map, found element by element as a form asks. An
// integrator keeps its own, dropped with it; a refinement, other nodes or nodes moved in
// place (the library's node counter) start it afresh.
class AffineElements
{
  public:
    bool contains(mfem::Mesh const& mesh, int element);

  private:
    MeshShapeKey key_;
    std::vector<signed char> known_;
};

// The one rule of element `T`, null on an affine element. `omega` is Omega's element.
mfem::IntegrationRule const* omegaRowRule(mfem::FiniteElement const& omega, mfem::ElementTransformation const& T,
                                          AffineElements& affine);

namespace detail {

// Omega's element of a pair: the scalar one (T's is a vector element).
inline mfem::FiniteElement const& omegaOf(mfem::FiniteElement const& trial, mfem::FiniteElement const& test)
{
    return trial.GetRangeType() == mfem::FiniteElement::SCALAR ? trial : test;
}

// The rule stays in place for one library call only, also when the call throws; where the
// element is affine the rule in place (the integrator's own) is left alone.
template <typename Integrator>
class OmegaRowBase : public Integrator
{
  public:
    using Integrator::Integrator;

  protected:
    template <typename Call>
    void withOmegaRowRule(mfem::FiniteElement const& omega, mfem::ElementTransformation const& T, Call&& call)
    {
        auto const* rule = omegaRowRule(omega, T, affine_);
        if (rule == nullptr) return call();
        struct Restore
        {
            OmegaRowBase& self;
            mfem::IntegrationRule const* before;
            ~Restore() { self.IntRule = before; }
        } restore{*this, this->IntRule};
        this->IntRule = rule;
        call();
    }

  private:
    AffineElements affine_;
};

template <typename Integrator>
class OmegaRowBilinear : public OmegaRowBase<Integrator>
{
  public:
    using OmegaRowBase<Integrator>::OmegaRowBase;
    using Integrator::AssembleElementMatrix;
    using Integrator::AssembleElementMatrix2;
    void AssembleElementMatrix(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                               mfem::DenseMatrix& elmat) override
    {
        this->withOmegaRowRule(el, T, [&] { Integrator::AssembleElementMatrix(el, T, elmat); });
    }
    void AssembleElementMatrix2(mfem::FiniteElement const& trial, mfem::FiniteElement const& test,
                                mfem::ElementTransformation& T, mfem::DenseMatrix& elmat) override
    {
        this->withOmegaRowRule(omegaOf(trial, test), T,
                               [&] { Integrator::AssembleElementMatrix2(trial, test, T, elmat); });
    }
};

template <typename Integrator>
class OmegaRowLinear : public OmegaRowBase<Integrator>
{
  public:
    using OmegaRowBase<Integrator>::OmegaRowBase;
    using Integrator::AssembleRHSElementVect;
    void AssembleRHSElementVect(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                                mfem::Vector& elvect) override
    {
        this->withOmegaRowRule(el, T, [&] { Integrator::AssembleRHSElementVect(el, T, elvect); });
    }
};

} // namespace detail

// A library integrator of Omega's rows on the one rule; the generic forms' own rule, or
// the library's, stays on affine elements.
template <typename Integrator>
using OmegaRowIntegrator = std::conditional_t<std::is_base_of_v<mfem::BilinearFormIntegrator, Integrator>,
                                              detail::OmegaRowBilinear<Integrator>, detail::OmegaRowLinear<Integrator>>;

} // namespace vornel::Electromagnetics::Common
