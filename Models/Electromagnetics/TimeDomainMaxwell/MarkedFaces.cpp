/*
 * Turns markers into sets of local face numbers and integrates a source over such a set. The
 * marker's own boundary elements give the first faces, and centres exchanged between processes add
 * those whose boundary element lives elsewhere. That selection feeds both the search for outer
 * faces left open, which subtracts it, and the surface load, which loops over it. Nothing is kept
 * between calls, but they communicate, so all processes must make them in the same order.
 */
#include "Models/Electromagnetics/TimeDomainMaxwell/MarkedFaces.hpp"

#include "Core/Machine/Parallel.hpp"
#include "Core/Mesh/FeSpace.hpp"
#include "Core/Support/ApplicationException.hpp"
#include "Models/Electromagnetics/TimeDomainMaxwell/TimeDomainMaxwellModel.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>

namespace vornel::Electromagnetics::TimeDomainMaxwell {

void require_boundary_marker(Marker const& marker)
{
    // The faces are found by boundary attribute: a volume marker's numbers would pick faces
    // that have nothing to do with it.
    if (marker.getWhere() != Where::Boundary)
        throw ApplicationException("MeshIteratorBoundaryFace: Marker must be defined on boundary elements.");
}

DomainFaces domain_faces(mfem::ParMesh& mesh, Marker const& domain)
{
    // The attributes of the neighbours across the partition.
    mesh.ExchangeFaceNbrData();
    DomainFaces faces;
    auto inDomain = [&](auto const& side) {
        using Location = mfem::Mesh::ElementLocation;
        if (side.location == Location::Local) return domain.contains(mesh.GetAttribute(side.index));
        // The index of a neighbour's element counts within the exchanged neighbour elements, not
        // the local ones, so the two locations need separate lookups.
        if (side.location == Location::FaceNbr) return domain.contains(mesh.face_nbr_elements[side.index]->GetAttribute());
        return false;
    };
    for (int j = 0; j < mesh.GetNumFacesWithGhost(); ++j)
    {
        auto const info = mesh.GetFaceInformation(j);
        // The coarse side of a nonconforming interface has no second element here; its finer faces
        // are visited on their own.
        if (info.IsBoundary() || info.element[1].location == mfem::Mesh::ElementLocation::NA) continue;
        // With a domain of attribute 1, a face between attributes 1 and 2 counts 1 and is an edge;
        // with both attributes in the domain it counts 2 and is inside. A count of 0 leaves the
        // face out of both sets.
        int const sides = (inDomain(info.element[0]) ? 1 : 0) + (inDomain(info.element[1]) ? 1 : 0);
        if (sides == 2) faces.inside.insert(j);
        if (sides == 1) faces.edge.insert(j);
    }
    return faces;
}

std::vector<int> marked_faces(mfem::ParMesh& mesh, Marker const& marker)
{
    require_boundary_marker(marker);
    // A finer cell's face across a nonconforming partition from a coarser cell here is numbered
    // past the local faces and has no face transformation of its own: its place comes from
    // the transformation the library builds for the shared face.
    auto centreOf = [&](int face) {
        mfem::Vector x(3);
        if (face < mesh.GetNumFaces())
        {
            mesh.GetFaceTransformation(face)->Transform(mfem::Geometries.GetCenter(mesh.GetFaceGeometry(face)), x);
            return x;
        }
        auto& T = *mesh.GetSharedFaceTransformationsByLocalIndex(face, true);
        mfem::IntegrationPoint const& centre = mfem::Geometries.GetCenter(T.GetGeometryType());
        T.SetAllIntPoints(&centre);
        T.Transform(centre, x);
        return x;
    };
    std::vector<int> selected;
    std::vector<double> sharedCentres;
    for (int be = 0; be < mesh.GetNBE(); ++be)
    {
        if (!marker.contains(mesh.GetBdrAttribute(be))) continue;
        int const face = mesh.GetBdrElementFaceIndex(be);
        selected.push_back(face);
        if (mesh.GetFaceInformation(face).IsShared())
        {
            auto const x = centreOf(face);
            sharedCentres.insert(sharedCentres.end(), x.GetData(), x.GetData() + 3);
        }
    }
    Parallel::AllGather(sharedCentres);
    // The gathered list is the same on every process, so all return here or all go on to the
    // reduction below.
    if (sharedCentres.empty()) return selected;
    // The longest side of the mesh's bounding box scales the matching tolerance: a box of 2 by 1
    // by 0.5 allows a summed coordinate difference of 2e-10.
    double extent = 0.0;
    mfem::Vector low, high;
    mesh.GetBoundingBox(low, high, 0);
    for (int k = 0; k < low.Size(); ++k) extent = std::max(extent, high(k) - low(k));
    Parallel::GlobalMax(extent);
    // The search below covers only faces found through local boundary elements. Their centres are
    // in the gathered list too, so without it they would match themselves and be selected twice,
    // doubling a load.
    std::size_t const own = selected.size();
    for (int i = 0; i < mesh.GetNSharedFaces(); ++i)
    {
        int const face = mesh.GetSharedFace(i);
        if (face < 0) continue;
        if (std::find(selected.begin(), selected.begin() + static_cast<std::ptrdiff_t>(own), face) !=
            selected.begin() + static_cast<std::ptrdiff_t>(own))
            continue;
        auto const x = centreOf(face);
        for (std::size_t c = 0; c + 2 < sharedCentres.size(); c += 3)
            if (std::abs(x(0) - sharedCentres[c]) + std::abs(x(1) - sharedCentres[c + 1]) +
                    std::abs(x(2) - sharedCentres[c + 2]) <=
                1e-10 * extent)
            {
                selected.push_back(face);
                break;
            }
    }
    return selected;
}

std::unordered_set<int> open_outer_faces(TimeDomainMaxwellModel const& model)
{
    auto& mesh = *model.getFESpace()->GetParMesh();
    // Each closing condition costs one collective selection, so the conditions must come in the
    // same order on every process.
    std::unordered_set<int> closed;
    for (auto const& condition : model.getConditions())
        if (condition->closesOuterFaces())
            for (int const face : marked_faces(mesh, condition->getMarker())) closed.insert(face);
    Marker const& domain = model.getMarker();
    std::unordered_set<int> open;
    for (int face = 0; face < mesh.GetNumFaces(); ++face)
    {
        auto const info = mesh.GetFaceInformation(face);
        // Interior faces selected by a closing condition may sit in the closed set without effect,
        // because only boundary faces pass this test.
        if (!info.IsBoundary() || closed.contains(face)) continue;
        if (domain.contains(mesh.GetAttribute(info.element[0].index))) open.insert(face);
    }
    return open;
}

mfem::Vector assemble_surface_source(mfem::ParFiniteElementSpace& space, Marker const& marker,
                                     mfem::LinearFormIntegrator& integrator)
{
    auto& mesh = *space.GetParMesh();
    // Neighbour data must be in place before shared-face transformations are built and the
    // neighbour's finite elements are read.
    mesh.ExchangeFaceNbrData();
    space.ExchangeFaceNbrData();
    mfem::Array<int> vdofs, vdofs2;
    mfem::Vector load(space.GetVSize()), element;
    load = 0.0;
    for (int const face : marked_faces(mesh, marker))
    {
        auto const info = mesh.GetFaceInformation(face);
        if (info.IsBoundary())
        {
            auto* T = mesh.GetFaceElementTransformations(face);
            integrator.AssembleRHSElementVect(*space.GetFE(T->Elem1No), *T, element);
            space.GetElementVDofs(T->Elem1No, vdofs);
            load.AddElementVector(vdofs, element);
            continue;
        }
        auto* T = info.IsShared() ? mesh.GetSharedFaceTransformationsByLocalIndex(face, true)
                                  : mesh.GetFaceElementTransformations(face);
        // A neighbour's element is numbered after the local ones: with 1000 local elements, number
        // 1003 is neighbour element 3.
        auto const* fe2 = info.IsShared() ? space.GetFaceNbrFE(T->Elem2No - mesh.GetNE()) : space.GetFE(T->Elem2No);
        integrator.AssembleRHSElementVect(*space.GetFE(T->Elem1No), *fe2, *T, element);
        space.GetElementVDofs(T->Elem1No, vdofs);
        // The integrator returns the first element's entries followed by the second's, so the dofs
        // are appended in that order. With 48 entries a side, a local face adds all 96 and a
        // shared one the first 48.
        if (!info.IsShared())
        {
            space.GetElementVDofs(T->Elem2No, vdofs2);
            vdofs.Append(vdofs2);
        }
        // On a shared face only this process's side: its first part.
        mfem::Vector side(element.GetData(), vdofs.Size());
        load.AddElementVector(vdofs, side);
    }
    return load;
}

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
