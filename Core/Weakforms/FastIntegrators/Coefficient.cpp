/*
 * Flattens a material coefficient into the array of integer and scalar words that a point kernel
 * reads as its context. One overload packs a single coefficient, with a scaled identity standing
 * in for a null one; the other packs two and appends the second block to the first. The data is
 * copied and scaled here, so later changes to the coefficient do not reach a context already
 * built.
 */
#include "Core/Weakforms/FastIntegrators/Coefficient.hpp"

#include "Core/Weakforms/FastIntegrators/MaterialCoefficient.hpp"

#include <general/error.hpp>

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

std::vector<CeedIntScalar> populateCoefficientContext(int const dim, MaterialCoefficient const* coefficient,
                                                      bool const transposed, double const scale)
{
    // The scalar member is zeroed as well because value-initializing the union sets its integer
    // member, which is narrower than a double.
    auto zeroWords = [](std::size_t n) {
        CeedIntScalar zero{};
        zero.second = 0.0;
        return std::vector<CeedIntScalar>(n, zero);
    };
    std::size_t const d2 = static_cast<std::size_t>(dim) * dim;
    if (coefficient == nullptr) {
        // No attributes and one block: for dim 3 that is 11 words, with scale at block positions
        // 0, 4 and 8, the diagonal stride being dim + 1.
        auto ctx = zeroWords(d2 + 2);
        ctx[0].first = 0;
        ctx[1].first = 1;
        for (int i = 0; i < dim; ++i) ctx[2 + i * (dim + 1)].second = scale;
        return ctx;
    }
    auto const& attr_mat = coefficient->attr_mat;
    auto const& mat_coeff = coefficient->mat_coeff;
    MFEM_VERIFY(attr_mat.Size() > 0, "Empty attributes for MaterialCoefficient!");
    MFEM_VERIFY(attr_mat.Max() < mat_coeff.SizeK(), "Invalid attribute material property for MaterialCoefficient ("
                                                        << attr_mat.Max() << " vs. " << mat_coeff.SizeK() << ")!");
    MFEM_VERIFY(mat_coeff.SizeI() == mat_coeff.SizeJ() && (mat_coeff.SizeI() == 1 || mat_coeff.SizeI() == dim),
                "Dimension mismatch for MaterialCoefficient and libCEED integrator!");
    int const n = attr_mat.Size();
    int const m = mat_coeff.SizeK();
    // Two attributes, one material and dim 3 give 2 + 2 + 9 * 2 = 22 words.
    auto ctx = zeroWords(n + 2 + d2 * (m + 1));
    ctx[0].first = n;
    // A negative entry marks an attribute without material and is sent to block m, which the loop
    // below never fills.
    for (int i = 0; i < n; ++i) ctx[1 + i].first = attr_mat[i] >= 0 ? attr_mat[i] : m;
    ctx[n + 1].first = m + 1;
    int const size = mat_coeff.SizeI();
    for (int k = 0; k < m; ++k) {
        std::size_t const base = n + 2 + k * d2;
        if (size == 1) {
            for (int i = 0; i < dim; ++i) ctx[base + i * (dim + 1)].second = scale * mat_coeff(0, 0, k);
            continue;
        }
        // Blocks are column-major: in 3D, entry (0, 1) lands at position 3, or at position 1 when
        // transposed.
        for (int r = 0; r < dim; ++r)
            for (int c = 0; c < dim; ++c)
                ctx[base + (transposed ? c + dim * r : r + dim * c)].second = scale * mat_coeff(r, c, k);
    }
    return ctx;
}

std::vector<CeedIntScalar> populateCoefficientContext(int const dim0, MaterialCoefficient const* coefficient0,
                                                      int const dim1, MaterialCoefficient const* coefficient1,
                                                      bool const transposed0, bool const transposed1,
                                                      double const scale0, double const scale1)
{
    // The second context starts at word n + 2 + dim0 * dim0 * (block count) of the first, which a
    // reader can work out from the first one's own header words.
    auto ctx = populateCoefficientContext(dim0, coefficient0, transposed0, scale0);
    auto const second = populateCoefficientContext(dim1, coefficient1, transposed1, scale1);
    ctx.insert(ctx.end(), second.begin(), second.end());
    return ctx;
}

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
