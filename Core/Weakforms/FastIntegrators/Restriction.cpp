/*
 * Builds libCEED element restrictions, the tables that tell which global entries each element of a
 * list reads and with what sign. The entry point picks lexicographic node order for scalar
 * tensor-product elements and the native order for the rest. Both paths take the element size from
 * the first list entry, require the others to match it, collect encoded dofs, and turn them into
 * offsets plus orientation data. Depending on that data, the restriction created is plain,
 * sign-flipped or tridiagonal. Boundary elements without a finite element of their own get their
 * dofs from the neighbouring volume element.
 */
#include "Core/Weakforms/FastIntegrators/Restriction.hpp"

#include "Core/Weakforms/FastIntegrators/Ceed.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <fem/fespace.hpp>

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

namespace {

// Component c of node n sits at n * stride + c * compStride in the global vector. With 3
// components and 100 nodes, byNODES gives stride 1 and compStride 100, while byVDIM gives stride 3
// and compStride 1; lsize is 300 in both.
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
    // Widened before multiplying so that a large space does not overflow int.
    layout.lsize = static_cast<CeedSize>(layout.vdim) * ndofs;
    return layout;
}

// The finite element of list entry k. A boundary list on a space without boundary elements
// (a discontinuous space, for one) is read in trace mode: its elements are the traces of the
// adjacent volume elements.
mfem::FiniteElement const* listElement(mfem::FiniteElementSpace const& fes, int k, bool is_boundary, bool& trace)
{
    trace = false;
    if (!is_boundary) return fes.GetFE(k);
    if (auto const* be = fes.GetBE(k)) return be;
    trace = true;
    auto const& mesh = *fes.GetMesh();
    int el = -1, info = 0;
    mesh.GetBdrElementAdjacentElement(k, el, info);
    return fes.GetTraceElement(el, mesh.GetBdrElementGeometry(k));
}

// The list must not be empty, since its first entry fixes the element size and, through trace, how
// dofs are fetched for the entire list.
mfem::FiniteElement const* firstElement(mfem::FiniteElementSpace const& fes, std::vector<int> const& indices,
                                        bool is_boundary, bool& trace)
{
    MFEM_VERIFY(!indices.empty(), "initRestriction: empty element list!");
    auto const* fe = listElement(fes, indices[0], is_boundary, trace);
    if (trace) {
        auto const* face_el = fe;
        // Trace mode finds dofs by comparing node positions, so the element must have nodes that
        // stand for its dofs.
        MFEM_VERIFY(dynamic_cast<mfem::NodalFiniteElement const *>(face_el), "Mesh requires nodal Finite Element.");
    }
    MFEM_VERIFY(fe != nullptr, "initRestriction: the space has no finite element for element " << indices[0] << "!");
    return fe;
}

// The `count` encoded dofs of boundary element b, found among the dofs of the volume element
// next to it by matching node positions; dof_trans receives that element's transformation.
mfem::Array<int> getFaceDofsFromAdjacentElement(mfem::FiniteElementSpace const& fes, mfem::DofTransformation& dof_trans,
                                                int count, int boundary_index)
{
    auto& mesh = *fes.GetMesh();
    int el = -1, info = 0;
    mesh.GetBdrElementAdjacentElement(boundary_index, el, info);
    auto const g = mesh.GetBdrElementGeometry(boundary_index);
    // The face points are given in the boundary element's own reference coordinates, so the
    // map into the volume element takes the face's orientation relative to the boundary element.
    int const o = info % 64;
    // MFEM packs the local face number and the orientation as 64 * face + orientation. For info =
    // 131 the orientation is 3 and the face part 128; only the orientation is replaced by its
    // inverse.
    info = info - o + mfem::Geometry::GetInverseOrientation(g, o);
    mfem::IntegrationPointTransformation toElement;
    mesh.GetLocalFaceTransformation(mesh.GetBdrElementType(boundary_index), mesh.GetElementType(el),
                                    toElement.Transf, info);
    auto const* face_el = fes.GetTraceElement(el, g);
    MFEM_VERIFY(dynamic_cast<mfem::NodalFiniteElement const *>(face_el), "Mesh requires nodal Finite Element.");
    mfem::IntegrationRule faceIr(face_el->GetDof());
    // Carries the face nodes into the volume element's reference coordinates. The volume
    // transformation then maps both these and the element's own nodes, so the two point sets are
    // comparable in physical space.
    toElement.Transform(face_el->GetNodes(), faceIr);
    // The element's own transformation evaluates the mesh's nodal field where there is one and
    // its vertices otherwise, so meshes without a nodal field are read the same way.
    auto* T = mesh.GetElementTransformation(el);
    mfem::DenseMatrix face_x, el_x;
    T->Transform(faceIr, face_x);
    auto const* el_fe = fes.GetFE(el);
    T->Transform(el_fe->GetNodes(), el_x);

    mfem::Array<int> el_dofs;
    // These dofs are still encoded, with negative values for flipped ones, and they are passed on
    // that way for the callers to decode.
    fes.GetElementDofs(el, el_dofs, dof_trans);
    mfem::Array<int> result(count);
    int const sdim = face_x.Height();
    // Searches all element nodes for each face node and takes the first one that fits.
    for (int i = 0; i < count; ++i) {
        double h = 0.0;
        for (int c = 0; c < sdim; ++c) h += face_x(c, i) * face_x(c, i);
        bool found = false;
        for (int j = 0; j < el_x.Width() && !found; ++j) {
            double w = 0.0, dist = 0.0;
            for (int c = 0; c < sdim; ++c) {
                w += el_x(c, j) * el_x(c, j);
                dist += std::abs(el_x(c, j) - face_x(c, i));
            }
            // dist is the sum of the absolute coordinate differences, while w and h are squared
            // distances from the origin. For a node at (1, 2, 2) the limit is 9e-5; near the
            // origin the floor of 1e-6 keeps it at 1e-11 so that rounding can still pass.
            if (dist <= 1e-5 * std::max(1e-6, std::max(w, h))) {
                result[i] = el_dofs[j];
                found = true;
            }
        }
        MFEM_VERIFY(found, "initRestriction: node " << i << " of boundary element " << boundary_index
                                                    << " is no node of its adjacent element " << el << "!");
    }
    return result;
}

// The three branches agree on what they return: encoded scalar dofs in the element's native order,
// not yet multiplied by the vector dimension.
void elementDofs(mfem::FiniteElementSpace const& fes, int k, bool is_boundary, bool trace, int P,
                 mfem::Array<int>& dofs, mfem::DofTransformation& trans)
{
    if (trace)
        dofs = getFaceDofsFromAdjacentElement(fes, trans, P, k);
    else if (is_boundary)
        fes.GetBdrElementDofs(k, dofs, trans);
    else
        fes.GetElementDofs(k, dofs, trans);
}

// The offsets table has exactly P entries per element, so a list mixing element sizes cannot be
// stored. The comparison is by number of dofs.
void checkSameElement(mfem::FiniteElementSpace const& fes, int k, bool is_boundary, int P)
{
    bool trace = false;
    auto const* fe = listElement(fes, k, is_boundary, trace);
    MFEM_VERIFY(fe != nullptr && fe->GetDof() == P,
                "initRestriction: element " << k << " does not share the finite element of the list's first element!");
}

// Curl data takes precedence over flags, and with neither a plain restriction results. All arrays
// are copied by libCEED, so the callers' local vectors may go out of scope afterwards.
void create(Ceed ceed, int nelem, int P, Layout const& layout, std::vector<int> const& offsets,
            std::vector<std::uint8_t> const* flags, std::vector<CeedInt8> const* curl, CeedElemRestriction* restr)
{
    if (curl != nullptr)
        VORNEL_CEED_CALL(ceed, CeedElemRestrictionCreateCurlOriented(ceed, nelem, P, layout.vdim, layout.compStride,
                                                                      layout.lsize, CEED_MEM_HOST, CEED_COPY_VALUES,
                                                                      offsets.data(), curl->data(), restr));
    else if (flags != nullptr) {
        // libCEED wants a contiguous array of bool, which std::vector<bool> does not provide; the
        // flags are therefore kept as bytes and converted here.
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
    bool trace = false;
    auto const* fe = firstElement(fes, indices, is_boundary, trace);
    int const P = fe->GetDof();
    int const nelem = static_cast<int>(indices.size());
    Layout const layout = layoutOf(fes);
    auto const* trans = fes.FEColl()->DofTransformationForGeometry(fe->GetGeomType());
    // On 3D meshes, some elements have face dofs that mix with their neighbours in the dof list,
    // which a sign alone cannot express. Those need the tridiagonal form; everything else manages
    // with flips.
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
        elementDofs(fes, indices[e], is_boundary, trace, P, dofs, dofTrans);
        for (int j = 0; j < P; ++j) {
            int const d = dofs[j];
            std::size_t const at = static_cast<std::size_t>(e) * P + j;
            // A flipped dof is encoded as -1 - d. So -6 decodes to 5, and with three components
            // ordered byVDIM its offset is 15.
            offsets[at] = mfem::FiniteElementSpace::DecodeDof(d) * layout.stride;
            if (!useCurl) {
                flags[at] = d < 0;
                anyFlip |= d < 0;
                continue;
            }
            // Applying the inverse transformation to unit vector j yields column j of the
            // element's matrix, which is then stored by rows.
            v[j] = 1.0;
            // Dual vectors, such as residuals, transform by the inverse transpose of what primal
            // dof values use, so the two cases need different tables.
            if (dual_orientation)
                dofTrans.InvTransformDual(v);
            else
                dofTrans.InvTransformPrimal(v);
            double const s = d >= 0 ? 1.0 : -1.0;
            // Column j touches three rows: its own diagonal, the upper entry of row j - 1 and the
            // lower entry of row j + 1. For the first element and j = 2 these are entries 7, 5 and
            // 9. The sign of dof j multiplies the whole column, and the cast requires integer
            // values.
            curl[3 * at + 1] = static_cast<CeedInt8>(s * v[j]);
            if (j > 0) curl[3 * at - 1] = static_cast<CeedInt8>(s * v[j - 1]);
            if (j < P - 1) curl[3 * at + 3] = static_cast<CeedInt8>(s * v[j + 1]);
            // The inverse transformation of a unit vector can fill more than the band, so the
            // whole vector is cleared before the next column.
            v = 0.0;
        }
    }
    // Flags are handed over only if some dof is flipped, so a list without flips gets the cheaper
    // plain restriction.
    create(ceed, nelem, P, layout, offsets, (!useCurl && anyFlip) ? &flags : nullptr, useCurl ? &curl : nullptr, restr);
}

void initLexicoRestr(mfem::FiniteElementSpace const& fes, std::vector<int> const& indices, bool is_boundary, Ceed ceed,
                     CeedElemRestriction* restr)
{
    bool trace = false;
    auto const* fe = firstElement(fes, indices, is_boundary, trace);
    int const P = fe->GetDof();
    int const nelem = static_cast<int>(indices.size());
    Layout const layout = layoutOf(fes);
    // The cast to a reference throws std::bad_cast for an element without a tensor basis;
    // initRestriction has tested this beforehand.
    auto const& dofMap = dynamic_cast<mfem::TensorBasisElement const&>(*fe).GetDofMap();
    std::vector<int> offsets(static_cast<std::size_t>(nelem) * P);
    std::vector<std::uint8_t> flags(offsets.size(), 0);
    bool anyFlip = false;
    mfem::Array<int> dofs;
    mfem::DofTransformation dofTrans;
    for (int e = 0; e < nelem; ++e) {
        checkSameElement(fes, indices[e], is_boundary, P);
        elementDofs(fes, indices[e], is_boundary, trace, P, dofs, dofTrans);
        // Reordering nodes and flipping signs cannot represent a transformation that mixes dofs,
        // so such an element is refused here.
        MFEM_VERIFY(!dofTrans.GetDofTransformation(), "Unexpected DofTransformation for lexicographic element restriction.");
        for (int j = 0; j < P; ++j) {
            std::size_t const at = static_cast<std::size_t>(e) * P + j;
            // The map leads from lexicographic position j to the native index, and an empty map
            // means the two orders coincide. An entry may itself be negative to signal a flip.
            int const m = dofMap.Size() > 0 ? dofMap[j] : j;
            int const d = dofs[mfem::FiniteElementSpace::DecodeDof(m)];
            offsets[at] = mfem::FiniteElementSpace::DecodeDof(d) * layout.stride;
            // The two signs multiply, so the dof is flipped only if exactly one of d and m is
            // negative. With d = -4 and m = -3 the flips cancel and the flag is 0.
            flags[at] = (d >= 0) != (m >= 0);
            anyFlip |= flags[at] != 0;
        }
    }
    create(ceed, nelem, P, layout, offsets, anyFlip ? &flags : nullptr, nullptr, restr);
}

} // namespace

// Lexicographic order suits the tensor-product bases of scalar elements; vector-valued elements
// keep their native order even when they are tensor elements. The order chosen here must be the
// one used for the basis applied with this restriction, and force_native lets the caller impose
// it. dual_orientation has an effect only on the native path, since the other one admits no dof
// transformation.
void initRestriction(mfem::FiniteElementSpace const& fes, std::vector<int> const& indices, bool is_boundary,
                     bool force_native, bool dual_orientation, Ceed ceed, CeedElemRestriction* restr)
{
    bool trace = false;
    auto const* fe = firstElement(fes, indices, is_boundary, trace);
    bool const lexico = !force_native && dynamic_cast<mfem::TensorBasisElement const*>(fe) != nullptr &&
                        fe->GetRangeType() != mfem::FiniteElement::VECTOR;
    if (lexico)
        initLexicoRestr(fes, indices, is_boundary, ceed, restr);
    else
        initNativeRestr(fes, indices, is_boundary, dual_orientation, ceed, restr);
}

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
