#pragma once
// A square loop under a plate in a box 0.8 x 0.8 x 0.7 m, for the transient tests that drive
// a stranded coil: the loop (attribute 2) is the ring of cells with x and y in [0.2, 0.6]
// outside [0.3, 0.5], z in [0.2, 0.3]; the plate (3) covers x and y in [plateLow, plateHigh],
// z in [plateBottom, plateTop]; the rest is air (1). A cell belongs to a region by its
// centre, so the bounds are best put between cell centres. The whole is `scale` times as
// large.
#include "MeshFileUtils.hpp"
#include "TestUtils.hpp"

#include <mfem.hpp>

#include <format>
#include <string>
#include <string_view>

namespace vornel::test {

// Written once per process count as `<tag>-np<N>.mesh`, of nx x ny x nz hexahedra.
inline std::string writeLoopUnderPlate(std::string_view tag, int nx, int ny, int nz, double plateLow,
                                       double plateHigh, double plateBottom, double plateTop, double scale = 1.0)
{
    return writeSharedMesh(std::format("{}-np{}.mesh", tag, worldSize()), [&] {
        auto mesh =
            mfem::Mesh::MakeCartesian3D(nx, ny, nz, mfem::Element::HEXAHEDRON, 0.8 * scale, 0.8 * scale, 0.7 * scale);
        mfem::Vector c(3);
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementCenter(e, c);
            c /= scale;
            auto within = [&](int i, double lo, double hi) { return c(i) > lo && c(i) < hi; };
            int attribute = 1;
            if (within(0, 0.2, 0.6) && within(1, 0.2, 0.6) && within(2, 0.2, 0.3) &&
                !(within(0, 0.3, 0.5) && within(1, 0.3, 0.5)))
                attribute = 2;
            if (within(0, plateLow, plateHigh) && within(1, plateLow, plateHigh) && within(2, plateBottom, plateTop))
                attribute = 3;
            mesh.SetAttribute(e, attribute);
        }
        mesh.SetAttributes();
        return mesh;
    });
}

} // namespace vornel::test
