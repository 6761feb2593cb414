#pragma once
// A box in a uniform applied field H = H0 z: the field on the x faces through the natural
// condition of the curl-curl form, -(n x H, v), and B.n = 0 on the y faces as n x A = 0.
// Boundary attributes of the library's Cartesian box: 1 z = 0, 2 y = 0, 3 x = L, 4 y = side,
// 5 x = 0, 6 z = side.
#include "Core/Weakforms/GeneralForms.hpp"
#include "Core/Weakforms/WeakFormManager.hpp"
#include "Models/Electromagnetics/TimeDomainMagnetic/TimeDomainMagneticModel.hpp"

#include "MeshFileUtils.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

namespace vornel::test {

// An nx x ny x ny box of hexahedra, length by side by side.
inline std::string writeAppliedFieldBox(std::string path, int nx, int ny, double length, double side)
{
    return writeSharedMesh(std::move(path), [&] {
        return mfem::Mesh::MakeCartesian3D(nx, ny, ny, mfem::Element::HEXAHEDRON, length, side, side);
    });
}

// The y faces (attributes 2 and 4), where n x A = 0 holds B.n = 0: their true dofs.
inline mfem::Array<int> yFaceDofs(GfVariable& field)
{
    auto& space = field.getSpace();
    mfem::Array<int> boundary(space.GetParMesh()->bdr_attributes.Max());
    boundary = 0;
    boundary[1] = boundary[3] = 1;
    mfem::Array<int> dofs;
    space.GetEssentialTrueDofs(boundary, dofs);
    return dofs;
}

// A value at (x, side/2, side/2) of the box, from the process that owns the point: `value`
// (T, ip) -> double at the point of an element whose x extent holds x, averaged over the
// elements that share a face at x. Collective.
template <typename Value>
double valueOnBoxAxis(mfem::ParMesh& mesh, double x, Value&& value)
{
    double sums[2] = {0.0, 0.0};
    for (int e = 0; e < mesh.GetNE(); ++e)
    {
        mfem::Array<int> vertices;
        mesh.GetElementVertices(e, vertices);
        double lo = 1e9, hi = -1e9;
        for (int v : vertices)
        {
            lo = std::min(lo, mesh.GetVertex(v)[0]);
            hi = std::max(hi, mesh.GetVertex(v)[0]);
        }
        if (x < lo || x > hi) continue;
        mfem::IntegrationPoint ip;
        ip.Set3((x - lo) / (hi - lo), 0.5, 0.5);
        auto* T = mesh.GetElementTransformation(e);
        T->SetIntPoint(&ip);
        sums[0] += value(*T, ip);
        sums[1] += 1.0;
    }
    MPI_Allreduce(MPI_IN_PLACE, sums, 2, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return sums[0] / sums[1];
}

class AppliedField : public Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticConditionTrait
{
  public:
    AppliedField(std::string name, double H0) : name_(std::move(name)), H0_(H0) {}
    std::string_view getName() const override { return name_; }
    Where supportedEntities() const override { return Where::Boundary; }
    Marker const& getMarker() const override { return marker_; }
    void load(Properties const&) override {}
    void save(Properties&) const override {}

    void registerWeakForms(WeakFormManager& manager,
                           Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticModel const&) const override
    {
        auto minusH = std::make_shared<mfem::VectorConstantCoefficient>(mfem::Vector({0.0, 0.0, -H0_}));
        using Load = Core::WeakForms::GeneralLinearForm<mfem::VectorFEBoundaryTangentLFIntegrator, 0>;
        manager.addForm<Load>("AppliedField", Marker(Where::Boundary, {3, 5}),
                              std::shared_ptr<mfem::VectorCoefficient const>(minusH));
    }

    std::optional<mfem::Array<int>> setConstraint(
        GfVariable& field, Electromagnetics::TimeDomainMagnetic::TimeDomainMagneticModel const&) const override
    {
        return yFaceDofs(field);
    }

  private:
    std::string name_;
    double H0_;
    Marker marker_{Where::Boundary, {2, 4}};
};

} // namespace vornel::test
