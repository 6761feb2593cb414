#include "Core/Weakforms/FastIntegrators/Restriction.hpp"

#include "Core/Weakforms/FastIntegrators/Ceed.hpp"

#include <cstdint>

#include <fem/fespace.hpp>

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

namespace {

struct Layout
{
    int vdim = 1;
    int compStride = 1;
    int stride = 1;
    CeedSize lsize = 0;
};

Layout layoutOf(mfem::FiniteElementSpace const& fes)
{
    Layout layout;
    layout.vdim = fes.GetVDim();
    int const ndofs = fes.GetNDofs();
    if (layout.vdim > 1 && fes.GetOrdering() == mfem::Ordering::byNODES) layout.compStride = ndofs;
    if (layout.vdim > 1 && fes.GetOrdering() == mfem::Ordering::byVDIM) layout.stride = layout.vdim;
    layout.lsize = static_cast<CeedSize>(layout.vdim) * ndofs;
    return layout;
}

mfem::FiniteElement const* firstElement(mfem::FiniteElementSpace const& fes, std::vector<int> const& indices,
                                        bool is_boundary)
{
    MFEM_VERIFY(!indices.empty(), "initRestriction: empty element list!");
    auto const* fe = is_boundary ? fes.GetBE(indices[0]) : fes.GetFE(indices[0]);
    // Boundary lists of spaces without boundary elements would need their dofs from the
    // adjacent volume element; no caller asks for that, so it is refused plainly.
    MFEM_VERIFY(fe != nullptr, "initRestriction: the space has no finite element for element " << indices[0] << "!");
    return fe;
}

void elementDofs(mfem::FiniteElementSpace const& fes, int k, bool is_boundary, mfem::Array<int>& dofs,
                 mfem::DofTransformation& trans)
{
    if (is_boundary)
        fes.GetBdrElementDofs(k, dofs, trans);
    else
        fes.GetElementDofs(k, dofs, trans);
}

void checkSameElement(mfem::FiniteElementSpace const& fes, int k, bool is_boundary, int P)
{
    auto const* fe = is_boundary ? fes.GetBE(k) : fes.GetFE(k);
    MFEM_VERIFY(fe != nullptr && fe->GetDof() == P,
                "initRestriction: element " << k << " does not share the finite element of the list's first element!");
}

void create(Ceed ceed, int nelem, int P, Layout const& layout, std::vector<int> const& offsets,
            std::vector<std::uint8_t> const* flags, std::vector<CeedInt8> const* curl, CeedElemRestriction* restr)
{
    if (curl != nullptr)
        VORNEL_CEED_CALL(ceed, CeedElemRestrictionCreateCurlOriented(ceed, nelem, P, layout.vdim, layout.compStride,
                                                                      layout.lsize, CEED_MEM_HOST, CEED_COPY_VALUES,
                                                                      offsets.data(), curl->data(), restr));
    else if (flags != nullptr) {
        auto orient = std::make_unique<bool[]>(flags->size());
        for (std::size_t i = 0; i < flags->size(); ++i) orient[i] = (*flags)[i] != 0;
        VORNEL_CEED_CALL(ceed, CeedElemRestrictionCreateOriented(ceed, nelem, P, layout.vdim, layout.compStride,
                                                                  layout.lsize, CEED_MEM_HOST, CEED_COPY_VALUES,
                                                                  offsets.data(), orient.get(), restr));
    } else
        VORNEL_CEED_CALL(ceed, CeedElemRestrictionCreate(ceed, nelem, P, layout.vdim, layout.compStride, layout.lsize,
                                                          CEED_MEM_HOST, CEED_COPY_VALUES, offsets.data(), restr));
}

void initNativeRestr(mfem::FiniteElementSpace const& fes, std::vector<int> const& indices, bool is_boundary,
                     bool dual_orientation, Ceed ceed, CeedElemRestriction* restr)
{
    auto const* fe = firstElement(fes, indices, is_boundary);
    int const P = fe->GetDof();
    int const nelem = static_cast<int>(indices.size());
    Layout const layout = layoutOf(fes);
    auto const* trans = fes.FEColl()->DofTransformationForGeometry(fe->GetGeomType());
    bool const useCurl = fes.GetMesh()->Dimension() >= 3 && trans != nullptr && !trans->IsIdentity();
    std::vector<int> offsets(static_cast<std::size_t>(nelem) * P);
    std::vector<std::uint8_t> flags;
    std::vector<CeedInt8> curl;
    if (useCurl)
        curl.assign(static_cast<std::size_t>(nelem) * P * 3, 0);
    else
        flags.assign(offsets.size(), 0);
    bool anyFlip = false;
    mfem::Array<int> dofs;
    mfem::DofTransformation dofTrans;
    mfem::Vector v(P);
    v = 0.0;
    for (int e = 0; e < nelem; ++e) {
        checkSameElement(fes, indices[e], is_boundary, P);
        elementDofs(fes, indices[e], is_boundary, dofs, dofTrans);
        for (int j = 0; j < P; ++j) {
            int const d = dofs[j];
            std::size_t const at = static_cast<std::size_t>(e) * P + j;
            offsets[at] = mfem::FiniteElementSpace::DecodeDof(d) * layout.stride;
            if (!useCurl) {
                flags[at] = d < 0;
                anyFlip |= d < 0;
                continue;
            }
            v[j] = 1.0;
            if (dual_orientation)
                dofTrans.InvTransformDual(v);
            else
                dofTrans.InvTransformPrimal(v);
            double const s = d >= 0 ? 1.0 : -1.0;
            curl[3 * at + 1] = static_cast<CeedInt8>(s * v[j]);
            if (j > 0) curl[3 * at - 1] = static_cast<CeedInt8>(s * v[j - 1]);
            if (j < P - 1) curl[3 * at + 3] = static_cast<CeedInt8>(s * v[j + 1]);
            // The inverse transformation of a unit vector can fill more than the band, so the
            // whole vector is cleared before the next column.
            v = 0.0;
        }
    }
    create(ceed, nelem, P, layout, offsets, (!useCurl && anyFlip) ? &flags : nullptr, useCurl ? &curl : nullptr, restr);
}

void initLexicoRestr(mfem::FiniteElementSpace const& fes, std::vector<int> const& indices, bool is_boundary, Ceed ceed,
                     CeedElemRestriction* restr)
{
    auto const* fe = firstElement(fes, indices, is_boundary);
    int const P = fe->GetDof();
    int const nelem = static_cast<int>(indices.size());
    Layout const layout = layoutOf(fes);
    auto const& dofMap = dynamic_cast<mfem::TensorBasisElement const&>(*fe).GetDofMap();
    std::vector<int> offsets(static_cast<std::size_t>(nelem) * P);
    std::vector<std::uint8_t> flags(offsets.size(), 0);
    bool anyFlip = false;
    mfem::Array<int> dofs;
    mfem::DofTransformation dofTrans;
    for (int e = 0; e < nelem; ++e) {
        checkSameElement(fes, indices[e], is_boundary, P);
        elementDofs(fes, indices[e], is_boundary, dofs, dofTrans);
        MFEM_VERIFY(!dofTrans.GetDofTransformation(), "Unexpected DofTransformation for lexicographic element restriction.");
        for (int j = 0; j < P; ++j) {
            std::size_t const at = static_cast<std::size_t>(e) * P + j;
            int const m = dofMap.Size() > 0 ? dofMap[j] : j;
            int const d = dofs[mfem::FiniteElementSpace::DecodeDof(m)];
            offsets[at] = mfem::FiniteElementSpace::DecodeDof(d) * layout.stride;
            flags[at] = (d >= 0) != (m >= 0);
            anyFlip |= flags[at] != 0;
        }
    }
    create(ceed, nelem, P, layout, offsets, anyFlip ? &flags : nullptr, nullptr, restr);
}

} // namespace

void initRestriction(mfem::FiniteElementSpace const& fes, std::vector<int> const& indices, bool is_boundary,
                     bool force_native, bool dual_orientation, Ceed ceed, CeedElemRestriction* restr)
{
    auto const* fe = firstElement(fes, indices, is_boundary);
    bool const lexico = !force_native && dynamic_cast<mfem::TensorBasisElement const*>(fe) != nullptr &&
                        fe->GetRangeType() != mfem::FiniteElement::VECTOR;
    if (lexico)
        initLexicoRestr(fes, indices, is_boundary, ceed, restr);
    else
        initNativeRestr(fes, indices, is_boundary, dual_orientation, ceed, restr);
}

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
