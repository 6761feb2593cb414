#pragma once
// Axis-aligned boxes of mesh elements and a static bounding-volume tree over them, the
// candidate filter in front of the exact (inverse-map) point location.
#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel::SpatialSearch {

struct Box
{
    std::array<double, 3> min{0.0, 0.0, 0.0};
    std::array<double, 3> max{0.0, 0.0, 0.0};

    // Inclusive on both corners, so a point on a shared face belongs to both boxes.
    bool contains(std::array<double, 3> const& p) const
    {
        for (int a = 0; a < 3; ++a)
            if (min[a] > p[a] || p[a] > max[a]) return false;
        return true;
    }
    void enlarge(double by)
    {
        for (int a = 0; a < 3; ++a)
        {
            min[a] -= by;
            max[a] += by;
        }
    }
};

// One box per local element, in element order, enlarged by at least `margin`. Curved
// elements are boxed over the Bernstein control points of their geometry, whose convex
// hull contains the element; an element without node values gets an empty box.
std::vector<Box> elementBoxes(mfem::Mesh const& mesh, double margin);

// Sort-tile-recursive packed tree with fan-out and leaf size 16, built once.
class BoxTree
{
  public:
    static constexpr int capacity = 16;

    struct Node
    {
        Box box;
        std::int32_t first = 0; // position in `order` on a leaf, node index one level down otherwise
        std::int32_t count = 0;
    };

    BoxTree() = default;
    explicit BoxTree(std::span<Box const> boxes);

    // Indices of all input boxes containing `point`, each once; `result` is cleared first.
    void query(std::array<double, 3> const& point, std::vector<int>& result) const;

    std::vector<Box> const& getBoxes() const { return boxes_; }
    std::vector<std::int32_t> const& getOrder() const { return order_; }
    std::vector<std::vector<Node>> const& getLevels() const { return levels_; }

  private:
    std::vector<Box> boxes_;
    std::vector<std::int32_t> order_;
    std::vector<std::vector<Node>> levels_;
};

} // namespace vornel::SpatialSearch
