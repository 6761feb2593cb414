/*
 * Bounds each local mesh element by an axis-aligned box and packs boxes into a static tree that
 * tells which of them contain a point. elementBoxes() picks its bound by the kind of geometry:
 * vertices without nodes, node values where their hull holds the element, Bernstein control points
 * for other nodal elements, and a widened node box as the last resort. BoxTree sorts indices and
 * not the boxes, so query() returns positions in the caller's input, which are local element
 * numbers for boxes from elementBoxes(). The tree copies its input and has no update, so a moved
 * mesh needs new boxes and a new tree.
 */
#include "Core/Mesh/SpatialSearch.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <tuple>

namespace vornel::SpatialSearch {

namespace {

// The empty box: no finite point passes its bounds, and unite() with it gives back the other box,
// since min and max ignore the infinities.
Box invertedBox()
{
    constexpr double inf = std::numeric_limits<double>::infinity();
    return Box{{inf, inf, inf}, {-inf, -inf, -inf}};
}

// Box over the rows of `points` (one point per row, `dim` columns).
Box rowBox(mfem::DenseMatrix const& points, int dim)
{
    Box box;
    if (points.Height() == 0) return invertedBox();
    // Axes from `dim` up keep the zeros of a new Box, which matches queries that leave those
    // coordinates at 0.
    for (int c = 0; c < dim; ++c)
    {
        double lo = points(0, c), hi = points(0, c);
        for (int r = 1; r < points.Height(); ++r)
        {
            lo = std::min(lo, points(r, c));
            hi = std::max(hi, points(r, c));
        }
        box.min[c] = lo;
        box.max[c] = hi;
    }
    return box;
}

bool isInverted(Box const& box)
{
    // One axis is enough for boxes from invertedBox(), which are inverted on all three.
    return box.min[0] > box.max[0];
}

// Maps nodal (Lagrange) coefficients of one element kind to Bernstein control points.
// Empty when the kind has no usable positive counterpart.
std::optional<mfem::DenseMatrix> bernsteinConversion(mfem::NodalFiniteElement const& nodal)
{
    // Order 0 is raised to 1 to get a valid H1 collection; the dof counts then differ, 1 against 2
    // on a segment, and the kind is turned down below.
    int const order = std::max(nodal.GetOrder(), 1);
    mfem::H1_FECollection positive(order, nodal.GetDim(), mfem::BasisType::Positive);
    auto const* bernstein = positive.FiniteElementForGeometry(nodal.GetGeomType());
    int const n = nodal.GetDof();
    if (!bernstein || bernstein->GetDof() != n) return std::nullopt;

    mfem::DenseMatrix B(n, n);
    mfem::Vector shape(n);
    auto const& nodes = nodal.GetNodes();
    for (int i = 0; i < n; ++i)
    {
        // Row i holds the Bernstein functions at node i, so node values are B times the control
        // points, and the inverse leads back. On a quadratic segment with its middle node at 0.5
        // that row is 0.25, 0.5, 0.25: node values 0, 1, 0 give control points 0, 2, 0, and the
        // box reaches 2 although the curve peaks at 1.
        bernstein->CalcShape(nodes.IntPoint(i), shape);
        double sum = 0.0;
        for (int j = 0; j < n; ++j)
        {
            // The hull argument needs functions that are not negative and add up to one. Both are
            // checked at the nodes, with 1e-10 left for rounding.
            if (shape(j) < -1e-10) return std::nullopt;
            B(i, j) = shape(j);
            sum += shape(j);
        }
        if (std::abs(sum - 1.0) > 1e-10) return std::nullopt;
    }
    mfem::DenseMatrixInverse inverse(B);
    mfem::DenseMatrix Binv;
    inverse.GetInverseMatrix(Binv);
    return Binv;
}

} // namespace

std::vector<Box> elementBoxes(mfem::Mesh const& mesh, double margin)
{
    int const ne = mesh.GetNE();
    int const dim = mesh.SpaceDimension();
    std::vector<Box> boxes(ne);
    auto const* nodes = mesh.GetNodes();

    // Without nodes the elements are straight-sided, and their vertices bound them.
    if (!nodes)
    {
        mfem::Array<int> vertices;
        for (int e = 0; e < ne; ++e)
        {
            mesh.GetElementVertices(e, vertices);
            if (vertices.Size() == 0)
            {
                boxes[e] = invertedBox();
                continue;
            }
            Box& box = boxes[e];
            for (int c = 0; c < dim; ++c)
            {
                box.min[c] = box.max[c] = mesh.GetVertex(vertices[0])[c];
                for (int v : vertices)
                {
                    box.min[c] = std::min(box.min[c], mesh.GetVertex(v)[c]);
                    box.max[c] = std::max(box.max[c], mesh.GetVertex(v)[c]);
                }
            }
            box.enlarge(margin);
        }
        return boxes;
    }

    auto const* space = nodes->FESpace();
    bool const h1Nodes = dynamic_cast<mfem::H1_FECollection const*>(space->FEColl()) != nullptr;
    // Conversion matrices for this call, per (geometry, order, dofs); empty when unusable.
    std::map<std::tuple<int, int, int>, std::optional<mfem::DenseMatrix>> conversions;
    mfem::Array<int> vdofs;
    mfem::Vector values;
    mfem::DenseMatrix control;
    for (int e = 0; e < ne; ++e)
    {
        space->GetElementVDofs(e, vdofs);
        auto const* fe = space->GetFE(e);
        int const ndof = fe ? fe->GetDof() : 0;
        // The element keeps its slot, so box index and element number still agree for those after
        // it.
        if (!fe || ndof == 0 || vdofs.Size() < ndof * dim)
        {
            boxes[e] = invertedBox();
            continue;
        }
        nodes->GetSubVector(vdofs, values);
        // Element vdofs list every dof of component 0, then of component 1, ...
        mfem::DenseMatrix coordinates(values.GetData(), ndof, dim);

        bool const positive = dynamic_cast<mfem::PositiveFiniteElement const*>(fe) != nullptr;
        // First-order H1 nodes are the corners, with functions that are nowhere negative, so the
        // node box bounds the element. Other collections may put their nodes inside the element,
        // where the same box would be too small.
        bool const bounded = positive || (h1Nodes && fe->GetOrder() < 2);
        if (bounded)
        {
            boxes[e] = rowBox(coordinates, dim);
            boxes[e].enlarge(margin);
            continue;
        }
        mfem::DenseMatrix const* conversion = nullptr;
        if (auto const* nodal = dynamic_cast<mfem::NodalFiniteElement const*>(fe))
        {
            // The matrix depends on the reference element and not on the coordinates, so elements
            // of one kind share it. A failed conversion is stored too, as an empty optional, and
            // is not tried again.
            auto key = std::make_tuple(static_cast<int>(fe->GetGeomType()), fe->GetOrder(), ndof);
            auto it = conversions.find(key);
            if (it == conversions.end()) it = conversions.emplace(key, bernsteinConversion(*nodal)).first;
            // The pointer stays valid while later kinds are added, since a std::map does not move
            // its entries.
            if (it->second) conversion = &*it->second;
        }
        if (conversion)
        {
            control.SetSize(ndof, dim);
            mfem::Mult(*conversion, coordinates, control);
            boxes[e] = rowBox(control, dim);
            boxes[e].enlarge(margin);
            continue;
        }
        // No bound of the geometry is known: a generous margin around the nodes.
        Box box = rowBox(coordinates, dim);
        // The longest side sets the margin on every axis: a box of 2 by 1 grows by 0.2 on each
        // side, plus `margin`. This is an estimate and not a proven bound.
        double extent = 0.0;
        for (int a = 0; a < 3; ++a) extent = std::max(extent, box.max[a] - box.min[a]);
        box.enlarge(margin + 0.1 * extent);
        boxes[e] = box;
    }
    // A negative margin can turn a narrow box inside out along x; it then becomes the uniform
    // empty box.
    for (auto& box : boxes)
        if (isInverted(box)) box = invertedBox();
    return boxes;
}

namespace {

double centre(Box const& box, int axis)
{
    return (box.min[axis] + box.max[axis]) * 0.5;
}

// Tiling sort: order by centre along `axis`, then cut into slabs and tile each slab on
// the next axis, so that runs of 16 entries are spatially compact.
void pack(std::vector<Box> const& boxes, std::int32_t* indices, std::size_t m, int axis)
{
    std::sort(indices, indices + m,
              [&](std::int32_t a, std::int32_t b) { return centre(boxes[a], axis) < centre(boxes[b], axis); });
    // On the last axis, or when everything fits one node, sorting is all that is needed.
    if (axis == 2 || m <= static_cast<std::size_t>(BoxTree::capacity)) return;
    // 0.0625 is 1/16, the inverse of the capacity, and must change with it. For m = 1000 on axis 0
    // there are 63 leaves and ceil(63^(1/3)) = 4 slabs of 16 * 16 = 256 entries, the last holding
    // 232. Slab sizes are multiples of 16, so the runs cut by group() do not straddle two slabs.
    double const leaves = std::ceil(static_cast<double>(m) * 0.0625);
    double const slabs = std::ceil(std::pow(leaves, 1.0 / (3 - axis)));
    std::size_t const slab = BoxTree::capacity * static_cast<std::size_t>(std::ceil(leaves / slabs));
    for (std::size_t start = 0; start < m; start += slab)
        pack(boxes, indices + start, std::min(slab, m - start), axis + 1);
}

Box unite(Box const& a, Box const& b)
{
    Box u;
    for (int k = 0; k < 3; ++k)
    {
        u.min[k] = std::min(a.min[k], b.min[k]);
        u.max[k] = std::max(a.max[k], b.max[k]);
    }
    return u;
}

// Groups `count` consecutive entries into nodes of up to 16.
template <typename BoxOf>
std::vector<BoxTree::Node> group(std::size_t count, BoxOf const& boxOf)
{
    std::vector<BoxTree::Node> nodes;
    nodes.reserve((count + BoxTree::capacity - 1) / BoxTree::capacity);
    for (std::size_t start = 0; start < count; start += BoxTree::capacity)
    {
        BoxTree::Node node;
        node.first = static_cast<std::int32_t>(start);
        // The last node takes what is left: 35 entries make nodes of 16, 16 and 3.
        node.count = static_cast<std::int32_t>(std::min<std::size_t>(BoxTree::capacity, count - start));
        // Starts from a real entry, because a new Box is the point at the origin and would stretch
        // every node to reach it.
        node.box = boxOf(start);
        for (std::int32_t k = 1; k < node.count; ++k) node.box = unite(node.box, boxOf(start + k));
        nodes.push_back(node);
    }
    return nodes;
}

} // namespace

BoxTree::BoxTree(std::span<Box const> boxes) : boxes_(boxes.begin(), boxes.end())
{
    std::size_t const n = boxes_.size();
    // With no boxes there are no levels either, and query() has to return before it looks for a
    // root.
    if (n == 0) return;
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) order_[i] = static_cast<std::int32_t>(i);
    pack(boxes_, order_.data(), n, 0);
    levels_.push_back(group(n, [&](std::size_t k) { return boxes_[order_[k]]; }));

    std::vector<Box> levelBoxes;
    std::vector<std::int32_t> permutation;
    // Levels are stored from the leaves up until one node is left: 1000 boxes give 63, 4 and 1
    // nodes.
    while (levels_.back().size() > 1)
    {
        auto& level = levels_.back();
        levelBoxes.clear();
        for (auto const& node : level) levelBoxes.push_back(node.box);
        permutation.resize(level.size());
        for (std::size_t j = 0; j < level.size(); ++j) permutation[j] = static_cast<std::int32_t>(j);
        // Parents take runs of neighbours, so each level is tiled again before it is grouped.
        // Moving its nodes is harmless at this point: they carry their own range into the level
        // below, and no parent refers to them yet.
        pack(levelBoxes, permutation.data(), permutation.size(), 0);
        std::vector<Node> reordered(level.size());
        for (std::size_t j = 0; j < level.size(); ++j) reordered[j] = level[permutation[j]];
        level = std::move(reordered);
        // Built in full before the push, which may reallocate levels_ and leave `level` dangling.
        auto parents = group(level.size(), [&](std::size_t k) { return level[k].box; });
        levels_.push_back(std::move(parents));
    }
}

void BoxTree::query(std::array<double, 3> const& point, std::vector<int>& result) const
{
    result.clear();
    if (boxes_.empty()) return;
    // Explicit stack: depth is tiny (log16 n), but recursion would cost a call per node.
    std::pair<int, std::int32_t> stack[64 * capacity];
    int top = 0;
    // The root is the only node of the last level.
    stack[top++] = {static_cast<int>(levels_.size()) - 1, 0};
    while (top > 0)
    {
        auto const [level, index] = stack[--top];
        Node const& node = levels_[level][index];
        if (!node.box.contains(point)) continue;
        if (level == 0)
        {
            for (std::int32_t k = node.first; k < node.first + node.count; ++k)
            {
                int const b = order_[k];
                // The node's box is the union of up to 16 boxes, so a point in it may still miss
                // any single one.
                if (boxes_[b].contains(point)) result.push_back(b);
            }
            continue;
        }
        // A pop frees one entry and at most 16 go on, a net growth of 15 per level. Eight levels,
        // which already cover 32-bit indices, need at most 1 + 7 * 15 = 106 of the 1024 entries.
        // The last child pushed is visited first, so results come in no sorted order.
        for (std::int32_t k = node.first; k < node.first + node.count; ++k) stack[top++] = {level - 1, k};
    }
}

} // namespace vornel::SpatialSearch
