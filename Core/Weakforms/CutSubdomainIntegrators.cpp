/*
 * Integrates over the part of each element where a level set is positive and feeds the result to
 * the library's curl-curl assembly. When no rule has been set on it, CutCurlCurlIntegrator asks
 * CutVolumeRules for one; that forwards to CutCellQuadrature, which interpolates the level set on
 * the element, subdivides it and gathers weighted points. The rule is installed on the integrator
 * for a single library call and then removed, so each element gets its own. The quadrature object
 * and the integrator's stored rule are rewritten per element, so neither can serve two elements at
 * once.
 */
#include "Core/Weakforms/CutSubdomainIntegrators.hpp"

#include <mfem.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <stdexcept>

namespace vornel::Core::WeakForms {

namespace detail {

// Cut-volume rules by recursive subdivision in reference space.
//
// The level set is replaced on each element by its Lagrange interpolant of the level-set
// order. A cut square or cube is split into simplices (2 triangles, or the 6 tetrahedra
// around the main diagonal), and every simplex whose vertices and edge midpoints show
// both signs is bisected across its longest edge, 3 times per dimension, so the leaves
// are about an eighth of the element in size. A leaf that is still cut is clipped by the
// plane through the interpolant's roots on its edges, and the positive part, made of at
// most 3 simplices, gets the simplex rule of the requested order; uncut leaves get it
// whole. A planar level set is therefore integrated exactly, and a curved interface
// leaves an error of second order in the leaf size.
class CutCellQuadrature
{
  public:
    // Only a reference to the level set is kept, so its owner must outlive this object. The stored
    // rules are pointers into the library's table, not copies.
    CutCellQuadrature(int order, mfem::Coefficient& level_set, int lsO)
        : order_(order), level_set_(level_set), level_set_order_(lsO)
    {
        MFEM_VERIFY(order > 0 && lsO > 0, "Invalid input");
        // The library's rule table is not safe against concurrent growth: take what the
        // lookups need now.
        for (auto g : {mfem::Geometry::TRIANGLE, mfem::Geometry::TETRAHEDRON, mfem::Geometry::SQUARE,
                       mfem::Geometry::CUBE})
            rules_[g] = &mfem::IntRules.Get(g, order);
    }

    // Replaces result with a rule in the element's reference coordinates; the element's own
    // Jacobian is not included. The rule is empty when no sample is positive, the geometry's
    // ordinary rule when all are, and otherwise the points gathered from the positive pieces.
    void volumeRule(mfem::ElementTransformation& T, mfem::IntegrationRule& result)
    {
        auto const geometry = T.GetGeometryType();
        if (!rules_.contains(geometry))
            throw std::runtime_error(std::string("CutVolumeRules: elements of geometry '") +
                                     mfem::Geometry::Name[geometry] +
                                     "' are not supported; use triangles, quadrilaterals, tetrahedra or hexahedra.");
        dim_ = mfem::Geometry::Dimension[geometry];
        interpolate(T, geometry);
        out_ = &result;
        result.SetSize(0);
        result.SetOrder(order_);

        std::vector<Simplex> roots = initialSimplices(geometry);
        int sign = 0;
        // The first simplex sets the sign, and any later disagreement turns it to 0, which then
        // sticks. A square whose triangles have signs +1 and -1 gives 0, so both go to refine,
        // which takes the first whole and drops the second.
        for (auto& s : roots)
        {
            completeValues(s);
            int const here = signOf(s);
            sign = (&s == &roots.front() || sign == here) ? here : 0;
        }
        if (sign > 0)
        {
            mfem::IntegrationRule const& whole = *rules_[geometry];
            result.SetSize(whole.GetNPoints());
            for (int i = 0; i < whole.GetNPoints(); ++i) result[i] = whole[i];
            return;
        }
        if (sign < 0) return;
        for (auto& s : roots) refine(s, 0);
    }

  private:
    using Point = std::array<double, 3>;
    // Vertices are in reference coordinates, and f holds the interpolant there. In 2D only the
    // first three entries of each array are used.
    struct Simplex
    {
        std::array<Point, 4> v{};
        std::array<double, 4> f{};
        // Values at the edge midpoints, in the order of edges().
        std::array<double, 6> mid{};
    };

    // The first three edges join only vertices 0 to 2, so a triangle uses the same table, cut
    // short by edgeCount().
    static constexpr std::array<std::array<int, 2>, 6> kEdges{{{0, 1}, {0, 2}, {1, 2}, {0, 3}, {1, 3}, {2, 3}}};
    int vertexCount() const { return dim_ + 1; }
    int edgeCount() const { return dim_ == 2 ? 3 : 6; }
    // This is 6 in 2D and 9 in 3D, so one starting simplex ends in at most 64 or 512 leaves.
    int maxLevel() const { return 3 * dim_; }

    // Must run for an element before phi is called on it. The basis is nodal, so the level-set
    // values at the nodes are directly the interpolant's coefficients. The finite elements depend
    // only on geometry and order, and are therefore made once and kept.
    void interpolate(mfem::ElementTransformation& T, mfem::Geometry::Type geometry)
    {
        auto& fe = elements_[geometry];
        if (!fe)
        {
            int const p = level_set_order_;
            int const b = mfem::BasisType::GaussLobatto;
            switch (geometry)
            {
            case mfem::Geometry::TRIANGLE: fe = std::make_unique<mfem::H1_TriangleElement>(p, b); break;
            case mfem::Geometry::TETRAHEDRON: fe = std::make_unique<mfem::H1_TetrahedronElement>(p, b); break;
            case mfem::Geometry::SQUARE: fe = std::make_unique<mfem::H1_QuadrilateralElement>(p, b); break;
            default: fe = std::make_unique<mfem::H1_HexahedronElement>(p, b); break;
            }
        }
        fe_ = fe.get();
        mfem::IntegrationRule const& nodes = fe_->GetNodes();
        nodal_.SetSize(nodes.GetNPoints());
        shape_.SetSize(nodes.GetNPoints());
        for (int i = 0; i < nodes.GetNPoints(); ++i)
        {
            // A coefficient may read the point from the transformation rather than from the
            // argument, so both are given. T is left at the last node afterwards.
            T.SetIntPoint(&nodes[i]);
            nodal_(i) = level_set_.Eval(T, nodes[i]);
        }
    }

    // Evaluates the interpolant of the element last passed to interpolate, not the level set
    // itself. In 2D the third coordinate is zero.
    double phi(Point const& x)
    {
        mfem::IntegrationPoint ip;
        ip.Set3(x[0], x[1], x[2]);
        fe_->CalcShape(ip, shape_);
        return shape_ * nodal_;
    }

    // Only vertex values are filled in here; completeValues must add the midpoints before signOf
    // can judge a simplex.
    std::vector<Simplex> initialSimplices(mfem::Geometry::Type geometry)
    {
        std::vector<Simplex> out;
        auto add = [&](std::initializer_list<Point> points) {
            Simplex s;
            std::copy(points.begin(), points.end(), s.v.begin());
            for (int i = 0; i < vertexCount(); ++i) s.f[i] = phi(s.v[i]);
            out.push_back(s);
        };
        switch (geometry)
        {
        case mfem::Geometry::TRIANGLE: add({Point{0, 0, 0}, Point{1, 0, 0}, Point{0, 1, 0}}); break;
        case mfem::Geometry::TETRAHEDRON:
            add({Point{0, 0, 0}, Point{1, 0, 0}, Point{0, 1, 0}, Point{0, 0, 1}});
            break;
        case mfem::Geometry::SQUARE:
            add({Point{0, 0, 0}, Point{1, 0, 0}, Point{1, 1, 0}});
            add({Point{0, 0, 0}, Point{0, 1, 0}, Point{1, 1, 0}});
            break;
        default:
        {
            // The six tetrahedra along the diagonal from (0,0,0) to (1,1,1), one per
            // order in which the axes are stepped.
            std::array<int, 3> axes{0, 1, 2};
            // The axes start sorted so that next_permutation visits all six orders. The order 0,
            // 1, 2 gives the corners (0,0,0), (1,0,0), (1,1,0), (1,1,1).
            do
            {
                Point a{0, 0, 0};
                Point b = a;
                b[axes[0]] = 1;
                Point c = b;
                c[axes[1]] = 1;
                add({a, b, c, Point{1, 1, 1}});
            } while (std::next_permutation(axes.begin(), axes.end()));
        }
        }
        return out;
    }

    static Point midpoint(Point const& a, Point const& b)
    {
        return {0.5 * (a[0] + b[0]), 0.5 * (a[1] + b[1]), 0.5 * (a[2] + b[2])};
    }

    void completeValues(Simplex& s)
    {
        for (int e = 0; e < edgeCount(); ++e) s.mid[e] = phi(midpoint(s.v[kEdges[e][0]], s.v[kEdges[e][1]]));
    }

    // +1 when every sample is positive, -1 when none is, 0 when the simplex is cut.
    int signOf(Simplex const& s) const
    {
        // A value of exactly zero counts as not positive, so a simplex where every sample is zero
        // is left out.
        bool pos = false, neg = false;
        for (int i = 0; i < vertexCount(); ++i) (s.f[i] > 0 ? pos : neg) = true;
        for (int e = 0; e < edgeCount(); ++e) (s.mid[e] > 0 ? pos : neg) = true;
        return pos && neg ? 0 : (pos ? 1 : -1);
    }

    // Simplices of one sign end the recursion at once, so only those around the interface are
    // split down to the last level.
    void refine(Simplex const& s, int level)
    {
        int const sign = signOf(s);
        if (sign > 0) return addSimplex(s.v);
        if (sign < 0) return;
        if (level == maxLevel()) return clip(s);

        int longest = 0;
        double best = -1.0;
        for (int e = 0; e < edgeCount(); ++e)
        {
            auto const& a = s.v[kEdges[e][0]];
            auto const& b = s.v[kEdges[e][1]];
            double const l = (a[0] - b[0]) * (a[0] - b[0]) + (a[1] - b[1]) * (a[1] - b[1]) +
                             (a[2] - b[2]) * (a[2] - b[2]);
            // The strict comparison keeps the first of equally long edges. For (0,0), (1,0), (1,1)
            // the squared lengths are 1, 2 and 1, so edge {0, 2} is split at (0.5, 0.5).
            if (l > best) best = l, longest = e;
        }
        auto const [i, j] = kEdges[longest];
        Point const m = midpoint(s.v[i], s.v[j]);
        // Each child keeps one end of the split edge and takes the midpoint, whose value is
        // already known, in place of the other; together they cover the parent without overlap.
        // The edge midpoints are evaluated again because a child has new edges.
        for (int replaced : {j, i})
        {
            Simplex child = s;
            child.v[replaced] = m;
            child.f[replaced] = s.mid[longest];
            completeValues(child);
            refine(child, level + 1);
        }
    }

    // The zero of the interpolant on the segment from a positive to a non-positive
    // vertex, by the Illinois variant of regula falsi: exact in one step when the level
    // set is linear along the segment.
    Point root(Point const& p, double fp, Point const& n, double fn)
    {
        auto at = [&](double t) {
            return Point{p[0] + t * (n[0] - p[0]), p[1] + t * (n[1] - p[1]), p[2] + t * (n[2] - p[2])};
        };
        // The bracket keeps a on the positive side and b on the non-positive side. With fp = 3 and
        // fn = -1 the first t is 0.75.
        double a = 0.0, fa = fp, b = 1.0, fb = fn;
        if (fb == 0.0) return n;
        double const tolerance = 1e-14 * std::max(std::abs(fp), std::abs(fn));
        int side = 0;
        double t = 0.5;
        for (int it = 0; it < 60; ++it)
        {
            t = (a * fb - b * fa) / (fb - fa);
            double const ft = phi(at(t));
            if (std::abs(ft) <= tolerance || b - a < 1e-15) break;
            if (ft > 0)
            {
                a = t, fa = ft;
                // The same end has moved twice running, so the value held for the other end is
                // halved. That pulls the next t towards it and keeps the bracket from closing from
                // one side only.
                if (side == 1) fb *= 0.5;
                side = 1;
            }
            else
            {
                b = t, fb = ft;
                if (side == -1) fa *= 0.5;
                side = -1;
            }
        }
        return at(t);
    }

    void clip(Simplex const& s)
    {
        std::vector<int> pos, neg;
        for (int i = 0; i < vertexCount(); ++i) (s.f[i] > 0 ? pos : neg).push_back(i);
        // A leaf can be cut by a midpoint sample alone while its vertices agree. No edge then has
        // a sign change between its ends to solve for, so the leaf is taken whole or dropped.
        if (neg.empty()) return addSimplex(s.v);
        if (pos.empty()) return;
        auto x = [&](int p, int n) { return root(s.v[p], s.f[p], s.v[n], s.f[n]); };
        if (dim_ == 2)
        {
            // One positive vertex leaves a corner triangle. Two leave a quadrilateral, split along
            // the diagonal to b; if the third vertex has value zero, a and b both land on it, so
            // the first triangle is the whole leaf and the second has no area.
            if (pos.size() == 1) return addSimplex({s.v[pos[0]], x(pos[0], neg[0]), x(pos[0], neg[1])});
            Point const a = x(pos[0], neg[0]);
            Point const b = x(pos[1], neg[0]);
            addSimplex({s.v[pos[0]], s.v[pos[1]], b});
            addSimplex({s.v[pos[0]], b, a});
            return;
        }
        if (pos.size() == 1)
            return addSimplex({s.v[pos[0]], x(pos[0], neg[0]), x(pos[0], neg[1]), x(pos[0], neg[2])});
        // Cutting off the single non-positive corner leaves a prism between the positive face and
        // the cut face.
        if (pos.size() == 3)
            return addPrism({s.v[pos[0]], s.v[pos[1]], s.v[pos[2]]},
                            {x(pos[0], neg[0]), x(pos[1], neg[0]), x(pos[2], neg[0])});
        // With two vertices on each side, the ends of the prism are the triangles at the two
        // positive vertices. Both lists must name the roots in the same order of neg, or the
        // lateral edges would cross.
        addPrism({s.v[pos[0]], x(pos[0], neg[0]), x(pos[0], neg[1])},
                 {s.v[pos[1]], x(pos[1], neg[0]), x(pos[1], neg[1])});
    }

    // A convex prism with planar side faces whose lateral edges join a[i] to b[i].
    void addPrism(std::array<Point, 3> const& a, std::array<Point, 3> const& b)
    {
        // The tetrahedra move from a to b one vertex at a time. A prism of height 1 over a unit
        // right triangle has volume 1/2, and each of the three takes 1/6.
        addSimplex({a[0], a[1], a[2], b[0]});
        addSimplex({a[1], a[2], b[0], b[1]});
        addSimplex({a[2], b[0], b[1], b[2]});
    }

    // Maps the reference simplex rule affinely onto v. Its weights sum to 1/2 or 1/6, so scaling
    // by |det| makes them sum to the volume of the piece. The two triangles of the square have
    // determinants 1 and -1; the absolute value makes vertex order irrelevant, and their weights
    // add up to 1.
    void addSimplex(std::array<Point, 4> const& v)
    {
        double jac[3][3] = {};
        for (int c = 0; c < dim_; ++c)
            for (int r = 0; r < dim_; ++r) jac[r][c] = v[c + 1][r] - v[0][r];
        double const det = dim_ == 2 ? jac[0][0] * jac[1][1] - jac[0][1] * jac[1][0]
                                     : jac[0][0] * (jac[1][1] * jac[2][2] - jac[1][2] * jac[2][1]) -
                                           jac[0][1] * (jac[1][0] * jac[2][2] - jac[1][2] * jac[2][0]) +
                                           jac[0][2] * (jac[1][0] * jac[2][1] - jac[1][1] * jac[2][0]);
        // Flat pieces arise when roots fall on vertices, and would only add points of zero weight.
        if (det == 0.0) return;
        auto const& rule =
            *rules_.at(dim_ == 2 ? mfem::Geometry::TRIANGLE : mfem::Geometry::TETRAHEDRON);
        for (int q = 0; q < rule.GetNPoints(); ++q)
        {
            mfem::IntegrationPoint const& ref = rule[q];
            double const l[3] = {ref.x, ref.y, ref.z};
            double x[3] = {v[0][0], v[0][1], v[0][2]};
            for (int r = 0; r < dim_; ++r)
                for (int c = 0; c < dim_; ++c) x[r] += jac[r][c] * l[c];
            out_->Append(mfem::IntegrationPoint());
            out_->Last().Set(x[0], x[1], dim_ == 3 ? x[2] : 0.0, ref.weight * std::abs(det));
        }
    }

    void addSimplex(std::initializer_list<Point> points)
    {
        std::array<Point, 4> v{};
        std::copy(points.begin(), points.end(), v.begin());
        addSimplex(v);
    }

    int order_;
    mfem::Coefficient& level_set_;
    int level_set_order_;
    int dim_ = 3;
    std::map<mfem::Geometry::Type, mfem::IntegrationRule const*> rules_;
    std::map<mfem::Geometry::Type, std::unique_ptr<mfem::FiniteElement>> elements_;
    mfem::FiniteElement const* fe_ = nullptr;
    mfem::Vector nodal_;
    mfem::Vector shape_;
    // Borrowed from the caller of volumeRule and meaningful only during that call.
    mfem::IntegrationRule* out_ = nullptr;
};

} // namespace detail

namespace {

mfem::Coefficient& required(std::shared_ptr<mfem::Coefficient const> const& level_set)
{
    if (!level_set) throw std::invalid_argument("CutVolumeRules: the level-set coefficient is null.");
    // The library evaluates coefficients through non-const references; evaluation does
    // not change what a level set describes.
    return const_cast<mfem::Coefficient&>(*level_set);
}

} // namespace

// The parameter has been moved from by the time the quadrature is built, so required() reads the
// member. The class must therefore declare level_set_ before rules_.
CutVolumeRules::CutVolumeRules(int order, std::shared_ptr<mfem::Coefficient const> levelSet, int levelSetOrder)
    : order_(order), level_set_order_(levelSetOrder), level_set_(std::move(levelSet)),
      rules_(std::make_unique<detail::CutCellQuadrature>(order, required(level_set_), levelSetOrder))
{
}

CutVolumeRules::~CutVolumeRules() = default;

void CutVolumeRules::GetVolumeIntegrationRule(mfem::ElementTransformation& transformation,
                                              mfem::IntegrationRule& result) const
{
    rules_->volumeRule(transformation, result);
}

CutCurlCurlIntegrator::CutCurlCurlIntegrator(mfem::Coefficient& coefficient,
                                             std::shared_ptr<CutVolumeRules const> rules)
    : mfem::CurlCurlIntegrator(coefficient), rules_(std::move(rules))
{
    if (!rules_) throw std::invalid_argument("CutCurlCurlIntegrator: the cut-volume rules are null.");
}

CutCurlCurlIntegrator::~CutCurlCurlIntegrator() = default;

// The returned reference is to rule_, which the next call overwrites. The cast is needed because
// interpolating the level set moves the integration point of T.
mfem::IntegrationRule const& CutCurlCurlIntegrator::GetDefaultIntegrationRule(mfem::FiniteElement const& trial_fe,
                                                                              mfem::FiniteElement const& test_fe,
                                                                              mfem::ElementTransformation const& T) const
{
    MFEM_VERIFY(&trial_fe == &test_fe || trial_fe.GetDof() == test_fe.GetDof(),
                "Unexpected trial/test mismatch for CurlCurlIntegrator.");
    rules_->GetVolumeIntegrationRule(const_cast<mfem::ElementTransformation&>(T), rule_);
    return rule_;
}

namespace {

// The rule stays in place for the one call, also when the library throws.
template <typename Call>
void withRule(mfem::BilinearFormIntegrator& integ, mfem::IntegrationRule const* installed, Call&& call)
{
    // The guard exists before the rule is installed, so every way out clears it. A rule left
    // behind would look like one set by the caller and be reused on the next element. Clearing to
    // null restores the earlier state because both callers get here only when no rule was set.
    struct Reset
    {
        mfem::BilinearFormIntegrator& integ;
        ~Reset() { integ.SetIntRule(nullptr); }
    } reset{integ};
    integ.SetIntRule(installed);
    call();
}

} // namespace

void CutCurlCurlIntegrator::AssembleElementMatrix(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                                                  mfem::DenseMatrix& elmat)
{
    // A rule set by the caller takes precedence and is used as it stands, without regard to the
    // level set.
    if (IntRule != nullptr) return mfem::CurlCurlIntegrator::AssembleElementMatrix(el, T, elmat);
    withRule(*this, &GetDefaultIntegrationRule(el, el, T),
             [&] { mfem::CurlCurlIntegrator::AssembleElementMatrix(el, T, elmat); });
}

void CutCurlCurlIntegrator::AssembleElementMatrix2(mfem::FiniteElement const& trial_fe,
                                                   mfem::FiniteElement const& test_fe, mfem::ElementTransformation& T,
                                                   mfem::DenseMatrix& elmat)
{
    if (IntRule != nullptr) return mfem::CurlCurlIntegrator::AssembleElementMatrix2(trial_fe, test_fe, T, elmat);
    withRule(*this, &GetDefaultIntegrationRule(trial_fe, test_fe, T),
             [&] { mfem::CurlCurlIntegrator::AssembleElementMatrix2(trial_fe, test_fe, T, elmat); });
}

void CutCurlCurlIntegrator::AssemblePA(mfem::FiniteElementSpace const&)
{
    throw std::runtime_error("CutCurlCurlIntegrator: cut-cell rules change from element to element; assemble "
                             "forms over this integrator at the legacy assembly level.");
}

} // namespace vornel::Core::WeakForms
