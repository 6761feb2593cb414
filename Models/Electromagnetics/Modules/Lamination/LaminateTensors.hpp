#pragma once
// The effective tensors of a laminated core meshed as one homogeneous volume: a stack of
// conducting sheets (permeability mu, conductivity sigma) and non-magnetic, insulating
// interlayers, with the sheets filling the fraction F of the volume. Along the sheets the
// permeabilities average arithmetically, across them the reluctivities; current flows only
// in the sheet plane. Both tensors are built in the sheet frame (axis 3 along the stacking
// direction n) and turned into the global frame.
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Types/FixedMatrix.hpp"
#include "Core/Types/FixedVector.hpp"

#include <memory>

namespace IsotropicTransverse {

// R with the columns t, s, n: a right-handed frame whose third axis is n (of unit length).
// The auxiliary axis is e_x unless n leans more than 0.8 towards it, then e_y.
void generate_rotation_matrix(vornel::FixedVector const& n, vornel::FixedMatrix& R);

// out = R A R^T; `out` may be `A`.
void congruence_transformation(vornel::FixedMatrix const& A, vornel::FixedMatrix const& R, vornel::FixedMatrix& out);

} // namespace IsotropicTransverse

namespace vornel::Electromagnetics::TimeDomainMagnetic {

// nu_par (I - n n^T) + nu_perp n n^T with nu_par = 1/(mu F + (1 - F) mu0) and
// nu_perp = (1 - F)/mu0 + F/mu.
class CffLaminateMagneticReluctivity
{
  public:
    class CffEngine : public MatrixEngine<CffEngine>
    {
      public:
        CffEngine(std::shared_ptr<mfem::Coefficient const> permeability,
                  std::shared_ptr<mfem::Coefficient const> stackingFactor,
                  std::shared_ptr<mfem::VectorCoefficient const> stackingDirection);
        void evaluate(mfem::DenseMatrix& K, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        std::shared_ptr<mfem::Coefficient const> permeability_;
        std::shared_ptr<mfem::Coefficient const> stacking_factor_;
        std::shared_ptr<mfem::VectorCoefficient const> stacking_direction_;
    };
};

// F sigma (I - n n^T): no conduction across the stack.
class CffLaminateElectricConductivity
{
  public:
    class CffEngine : public MatrixEngine<CffEngine>
    {
      public:
        CffEngine(std::shared_ptr<mfem::Coefficient const> conductivity,
                  std::shared_ptr<mfem::Coefficient const> stackingFactor,
                  std::shared_ptr<mfem::VectorCoefficient const> stackingDirection);
        void evaluate(mfem::DenseMatrix& K, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const;

      private:
        std::shared_ptr<mfem::Coefficient const> conductivity_;
        std::shared_ptr<mfem::Coefficient const> stacking_factor_;
        std::shared_ptr<mfem::VectorCoefficient const> stacking_direction_;
    };
};

} // namespace vornel::Electromagnetics::TimeDomainMagnetic
