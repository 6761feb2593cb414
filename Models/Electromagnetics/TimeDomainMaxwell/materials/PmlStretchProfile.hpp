#pragma once
// Where and how a perfectly matched layer damps: the outer wall of the layer is split into
// walls of nearly parallel faces, and each wall becomes one stretch direction. A flat wall
// gives a planar direction (a slab whose depth runs along the wall normal, damped through
// auxiliary fields); a wall whose faces turn gives a curved direction (depth from a harmonic
// potential, damped by a full tensor that follows the wall's curvature). Construction is
// collective and gives the same direction list on every process.
#include "Base/Fields/ShapeOperatorField.hpp"
#include "Base/Fields/SmoothHatFunction.hpp"
#include "Core/Mesh/Marker.hpp"
#include "Core/Types/FixedVector.hpp"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::Electromagnetics::TimeDomainMaxwell {

class PmlStretchProfile
{
  public:
    struct StretchDirection
    {
        std::shared_ptr<mfem::Coefficient> depth;
        std::shared_ptr<mfem::VectorCoefficient> normal;
        std::unique_ptr<SmoothHatFunction> potential;
        std::unique_ptr<ShapeOperatorField> shapeOperator;
        double thickness = 0.0;
        FixedVector planeNormal;
    };

    PmlStretchProfile(std::string_view name, Marker const& marker, mfem::ParMesh& mesh, int order);
    ~PmlStretchProfile();
    PmlStretchProfile(PmlStretchProfile const&) = delete;
    PmlStretchProfile& operator=(PmlStretchProfile const&) = delete;

    // Boundary attributes (ascending) whose faces, on every process, lie on layer elements.
    std::vector<int> findTerminationAttributes(mfem::ParMesh& mesh) const;
    // Every volume attribute of the mesh outside the layer.
    Marker findPhysicalRegions(mfem::ParMesh& mesh) const;

    int getNumberDirections() const { return static_cast<int>(directions_.size()); }
    bool isCurved(int i) const { return directions_.at(static_cast<std::size_t>(i)).potential != nullptr; }
    // Distinct axes among the planar directions: opposite slabs share one.
    int getNumberStretchedAxes() const;
    int getOrder() const { return order_; }
    double getThickness(int i) const { return directions_.at(static_cast<std::size_t>(i)).thickness; }
    FixedVector const& getPlaneNormal(int i) const { return directions_.at(static_cast<std::size_t>(i)).planeNormal; }
    std::shared_ptr<mfem::Coefficient> const& getDepth(int i) const
    {
        return directions_.at(static_cast<std::size_t>(i)).depth;
    }

    // Planar directions only (they divide by the slab thickness).
    std::shared_ptr<mfem::Coefficient> getDecayRate(int i, double amplitude, double secondRate) const;
    std::shared_ptr<mfem::VectorCoefficient> getDriveVelocity(int i, double amplitude) const;
    std::shared_ptr<mfem::Coefficient> getNormalComponent(int i, int component) const;
    // Curved directions only: entry (row, col) of sigma (I - n n^T) + sigma_bar n n^T.
    std::shared_ptr<mfem::Coefficient> getConformalMetricDamping(int i, int row, int col, double amplitude) const;

  private:
    void buildStretchDirections(mfem::ParMesh& mesh);
    void validateConformalTensors(mfem::ParMesh& mesh) const;
    void warnUnsupportedMixture() const;

    std::string name_;
    Marker marker_;
    int order_;
    std::vector<StretchDirection> directions_;
};

} // namespace vornel::Electromagnetics::TimeDomainMaxwell
