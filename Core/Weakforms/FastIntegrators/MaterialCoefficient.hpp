#pragma once
// A piecewise-constant material: one tensor per material and, per element attribute, the
// material it uses (negative: none, the property is zero there).
#include <vector>

#include <general/array.hpp>
#include <linalg/densemat.hpp>

namespace vornel::Core::WeakForms::FastIntegrators {

struct MaterialCoefficient
{
    mfem::Array<int> attr_mat;    // entry i: material of attribute i + 1
    mfem::DenseTensor mat_coeff; // SizeK() materials of SizeI() x SizeJ(), column-major

    // values[i] is the isotropic property of attribute i + 1.
    static MaterialCoefficient scalarPerAttribute(std::vector<double> const& values)
    {
        MaterialCoefficient c;
        int const n = static_cast<int>(values.size());
        c.attr_mat.SetSize(n);
        c.mat_coeff.SetSize(1, 1, n);
        for (int k = 0; k < n; ++k) {
            c.attr_mat[k] = k;
            c.mat_coeff(0, 0, k) = values[k];
        }
        return c;
    }
};

} // namespace vornel::Core::WeakForms::FastIntegrators
