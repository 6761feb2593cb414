#pragma once
// The walk that writes the boundary-face data of the DG Maxwell walls' partial assembly, a
// template so that each wall's point values are written inline.
#include "Core/Types/FixedVector.hpp"

#include <mfem.hpp>

#include <vector>

namespace vornel::Core::WeakForms::dgmaxwell {

// Writes `planes` values per point of every face in `boundary` (the library's boundary-face
// order, see BoundaryFaceNumbers) into `data`, face ordinal by ordinal, points in the
// lexicographic order of the face's element. `face(ordinal, f)` returns what the points of
// mesh face f need; `point(that, Tr, ip, n, values)` writes plane k of a point at
// values[nq * k], with Tr set at the point and n the unit normal out of the domain.
template <typename Face, typename Point>
void FillBoundaryFacePoints(mfem::Mesh& mesh, std::vector<int> const& boundary, mfem::IntegrationRule const& rule,
                            int const q1d, int const planes, mfem::Vector& data, Face face, Point point)
{
    int const nf = static_cast<int>(boundary.size());
    int const nq = q1d * q1d;
    data.SetSize(planes * nq * nf);
    data.UseDevice(true);
    double* values = data.HostWrite();
    FixedVector n;
    for (int f_ind = 0; f_ind < nf; ++f_ind)
    {
        int const f = boundary[f_ind];
        mfem::Mesh::FaceInformation const info = mesh.GetFaceInformation(f);
        auto const that = face(f_ind, f);
        mfem::FaceElementTransformations& Tr = *mesh.GetFaceElementTransformations(f, 31);
        for (int p = 0; p < nq; ++p)
        {
            int const position = mfem::ToLexOrdering(3, info.element[0].local_face_id, q1d, p);
            mfem::IntegrationPoint const& ip = rule.IntPoint(p);
            Tr.SetAllIntPoints(&ip);
            mfem::CalcOrtho(Tr.Jacobian(), n);
            n /= n.Norml2();
            point(that, Tr, ip, n, values + position + nq * planes * f_ind);
        }
    }
}

} // namespace vornel::Core::WeakForms::dgmaxwell
