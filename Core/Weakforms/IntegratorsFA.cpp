#include "Core/Weakforms/IntegratorsFA.hpp"

#include <mfem.hpp>

#include <format>
#include <map>
#include <memory>
#include <stdexcept>
#include <typeinfo>
#include <vector>

namespace vornel::Core::WeakForms::detail {

std::mutex& shapeTableMutex()
{
    static std::mutex mutex;
    return mutex;
}

void addMultABtThreeColumns(mfem::DenseMatrix const& A, mfem::DenseMatrix const& B, mfem::DenseMatrix& C)
{
    int const n = A.Height();
    int const m = B.Height();
    if (A.Width() != 3 || B.Width() != 3 || C.Height() != n || C.Width() != m) return mfem::AddMultABt(A, B, C);
    double const* a = A.Data();
    double const* b = B.Data();
    double* c = C.Data();
    for (int j = 0; j < m; ++j)
    {
        double const b0 = b[j], b1 = b[m + j], b2 = b[2 * m + j];
        double* column = c + static_cast<std::size_t>(j) * n;
        for (int i = 0; i < n; ++i)
        {
            double s = column[i];
            s += a[i] * b0;
            s += a[n + i] * b1;
            s += a[2 * n + i] * b2;
            column[i] = s;
        }
    }
}

namespace {

bool isCurlElement(mfem::FiniteElement const& el) { return el.GetDerivType() == mfem::FiniteElement::CURL; }

// Reference values (B) and reference curls (G) of an element's basis at a rule's points,
// ordered (point, component, function) with the point fastest. The library's own
// dof-to-quadrature map of vector elements is rebuilt on every request in this MFEM
// version, so the tables are kept here; the basis evaluation uses scratch inside the
// element and therefore runs under the mutex.
struct ReferenceTables
{
    std::vector<double> B;
    std::vector<double> G;
};

// What the tables are computed from, by value: the element's kind, shape, order and basis
// nodes, and the rule's points and weights. An element or a rule freed and another made at
// its address therefore never meets the old tables.
struct TableKey
{
    std::size_t type;
    int geometry;
    int order;
    int dofs;
    int mapType;
    int derivativeType;
    std::vector<double> points; // the basis nodes, then the rule's points and weights
    auto operator<=>(TableKey const&) const = default;
};

TableKey tableKey(mfem::FiniteElement const& el, mfem::IntegrationRule const& ir)
{
    TableKey key{typeid(el).hash_code(), static_cast<int>(el.GetGeomType()), el.GetOrder(), el.GetDof(),
                 el.GetMapType(), el.GetDerivType(), {}};
    auto const& nodes = el.GetNodes();
    key.points.reserve(static_cast<std::size_t>(4) * (nodes.GetNPoints() + ir.GetNPoints()) + 1);
    for (int i = 0; i < nodes.GetNPoints(); ++i)
        key.points.insert(key.points.end(), {nodes.IntPoint(i).x, nodes.IntPoint(i).y, nodes.IntPoint(i).z});
    key.points.push_back(static_cast<double>(ir.GetNPoints()));
    for (int i = 0; i < ir.GetNPoints(); ++i)
    {
        auto const& ip = ir.IntPoint(i);
        key.points.insert(key.points.end(), {ip.x, ip.y, ip.z, ip.weight});
    }
    return key;
}

// Enough for every element kind and rule of a run; a run that asks for more starts over
// rather than growing without bound.
constexpr std::size_t tableCapacity = 512;

// Whether `key` is the key of (el, ir), compared in place: the common case of one element
// kind and rule asked for element after element then costs no allocation and no lock.
bool sameKey(TableKey const& key, mfem::FiniteElement const& el, mfem::IntegrationRule const& ir)
{
    if (key.type != typeid(el).hash_code() || key.geometry != static_cast<int>(el.GetGeomType()) ||
        key.order != el.GetOrder() || key.dofs != el.GetDof() || key.mapType != el.GetMapType() ||
        key.derivativeType != el.GetDerivType())
        return false;
    auto const& nodes = el.GetNodes();
    std::size_t const size = static_cast<std::size_t>(3) * nodes.GetNPoints() + 1 + 4 * ir.GetNPoints();
    if (key.points.size() != size) return false;
    double const* p = key.points.data();
    for (int i = 0; i < nodes.GetNPoints(); ++i, p += 3)
        if (p[0] != nodes.IntPoint(i).x || p[1] != nodes.IntPoint(i).y || p[2] != nodes.IntPoint(i).z) return false;
    if (*p++ != static_cast<double>(ir.GetNPoints())) return false;
    for (int i = 0; i < ir.GetNPoints(); ++i, p += 4)
    {
        auto const& ip = ir.IntPoint(i);
        if (p[0] != ip.x || p[1] != ip.y || p[2] != ip.z || p[3] != ip.weight) return false;
    }
    return true;
}

std::shared_ptr<ReferenceTables const> sharedReferenceTables(TableKey key, mfem::FiniteElement const& el,
                                                             mfem::IntegrationRule const& ir);

std::shared_ptr<ReferenceTables const> referenceTables(mfem::FiniteElement const& el, mfem::IntegrationRule const& ir)
{
    // The tables last handed out on this thread, under their key by value.
    thread_local TableKey lastKey{};
    thread_local std::shared_ptr<ReferenceTables const> lastTables;
    if (lastTables && sameKey(lastKey, el, ir)) return lastTables;
    auto key = tableKey(el, ir);
    lastTables = sharedReferenceTables(key, el, ir);
    lastKey = std::move(key);
    return lastTables;
}

std::shared_ptr<ReferenceTables const> sharedReferenceTables(TableKey key, mfem::FiniteElement const& el,
                                                             mfem::IntegrationRule const& ir)
{
    static std::map<TableKey, std::shared_ptr<ReferenceTables const>> cache;
    std::lock_guard lock(shapeTableMutex());
    if (auto it = cache.find(key); it != cache.end()) return it->second;
    if (cache.size() >= tableCapacity) cache.clear();
    int const nd = el.GetDof(), nq = ir.GetNPoints(), dim = el.GetDim(), cdim = el.GetCurlDim();
    auto tables = std::make_shared<ReferenceTables>();
    tables->B.resize(static_cast<std::size_t>(nq) * dim * nd);
    if (cdim == 3) tables->G.resize(static_cast<std::size_t>(nq) * 3 * nd);
    if (el.GetRangeType() == mfem::FiniteElement::SCALAR)
    {
        // A nodal element's table is that of its reference gradients, in G.
        tables->B.clear();
        tables->G.resize(static_cast<std::size_t>(nq) * dim * nd);
        mfem::DenseMatrix dshape(nd, dim);
        for (int q = 0; q < nq; ++q)
        {
            el.CalcDShape(ir.IntPoint(q), dshape);
            for (int i = 0; i < nd; ++i)
                for (int c = 0; c < dim; ++c) tables->G[q + nq * (c + dim * static_cast<std::size_t>(i))] = dshape(i, c);
        }
        return cache.emplace(std::move(key), std::move(tables)).first->second;
    }
    mfem::DenseMatrix shape(nd, dim), curl(nd, std::max(cdim, 1));
    for (int q = 0; q < nq; ++q)
    {
        el.CalcVShape(ir.IntPoint(q), shape);
        for (int i = 0; i < nd; ++i)
            for (int c = 0; c < dim; ++c) tables->B[q + nq * (c + dim * static_cast<std::size_t>(i))] = shape(i, c);
        if (cdim != 3) continue;
        el.CalcCurlShape(ir.IntPoint(q), curl);
        for (int i = 0; i < nd; ++i)
            for (int c = 0; c < 3; ++c) tables->G[q + nq * (c + 3 * static_cast<std::size_t>(i))] = curl(i, c);
    }
    return cache.emplace(std::move(key), std::move(tables)).first->second;
}

// Jacobian, inverse and weight of an affine element, kept per thread for the last element.
// An affine map is fixed by its reference element and its node coordinates, so those are the
// key: moved nodes, or a new mesh whose element carries the same number at a dead mesh's
// address, never receive the old geometry.
struct ElementGeometryCache
{
    std::size_t type = 0;
    int geometry = -1;
    int dofs = -1;
    std::vector<double> nodes; // the element's node coordinates, column after column
    bool jacobian_valid = false;
    bool inverse_valid = false;
    mfem::DenseMatrix jacobian;
    mfem::DenseMatrix inverse;
    double weight = 0.0;
};

thread_local ElementGeometryCache geometryCache;

// The cache entry for an affine element (constant Jacobian), filled as asked; null when
// the element's Jacobian varies or its map is not given by nodes.
ElementGeometryCache* affineGeometry(mfem::ElementTransformation& T, mfem::IntegrationRule const& ir, bool inverse)
{
    auto* iso = dynamic_cast<mfem::IsoparametricTransformation*>(&T);
    if (iso == nullptr || iso->GetFE() == nullptr || T.OrderJ() != 0 || ir.GetNPoints() == 0) return nullptr;
    auto const& fe = *iso->GetFE();
    auto const& P = iso->GetPointMat();
    std::size_t const n = static_cast<std::size_t>(P.Height()) * P.Width();
    auto& c = geometryCache;
    bool const same = c.type == typeid(fe).hash_code() && c.geometry == fe.GetGeomType() && c.dofs == fe.GetDof() &&
                      c.nodes.size() == n && std::equal(c.nodes.begin(), c.nodes.end(), P.Data());
    if (!same)
    {
        c.type = typeid(fe).hash_code();
        c.geometry = fe.GetGeomType();
        c.dofs = fe.GetDof();
        c.nodes.assign(P.Data(), P.Data() + n);
        c.jacobian_valid = false;
        c.inverse_valid = false;
    }
    if (!c.jacobian_valid || (inverse && !c.inverse_valid))
    {
        T.SetIntPoint(&ir.IntPoint(0));
        c.jacobian = T.Jacobian();
        c.weight = T.Weight();
        c.jacobian_valid = true;
        if (inverse)
        {
            c.inverse = T.InverseJacobian();
            c.inverse_valid = true;
        }
    }
    return &c;
}

} // namespace

double cellWeight(mfem::ElementTransformation& T)
{
    auto* iso = dynamic_cast<mfem::IsoparametricTransformation*>(&T);
    if (iso == nullptr || iso->GetFE() == nullptr || T.OrderJ() != 0) return T.Weight();
    auto const& c = geometryCache;
    if (!c.jacobian_valid) return T.Weight();
    auto const& fe = *iso->GetFE();
    auto const& P = iso->GetPointMat();
    std::size_t const n = static_cast<std::size_t>(P.Height()) * P.Width();
    bool const same = c.type == typeid(fe).hash_code() && c.geometry == fe.GetGeomType() && c.dofs == fe.GetDof() &&
                      c.nodes.size() == n && std::equal(c.nodes.begin(), c.nodes.end(), P.Data());
    return same ? c.weight : T.Weight();
}

namespace {

mfem::IntegrationRule const& curlCurlRule(mfem::IntegrationRule const* fixed, mfem::FiniteElement const& el)
{
    if (fixed) return *fixed;
    int const p = el.GetOrder();
    int const order = el.Space() == mfem::FunctionSpace::Pk ? 2 * p - 2 : 2 * p;
    return mfem::IntRules.Get(el.GetGeomType(), order);
}

mfem::IntegrationRule const& massRule(mfem::IntegrationRule const* fixed, mfem::FiniteElement const& el,
                                      mfem::ElementTransformation const& T)
{
    if (fixed) return *fixed;
    return mfem::IntRules.Get(el.GetGeomType(), T.OrderW() + 2 * el.GetOrder());
}

mfem::IntegrationRule const& loadRule(mfem::IntegrationRule const* fixed, mfem::FiniteElement const& el)
{
    if (fixed) return *fixed;
    return mfem::IntRules.Get(el.GetGeomType(), 2 * el.GetOrder());
}

// Whether M is s I (a square matrix with equal diagonal entries and nothing else).
bool isScaledIdentity(mfem::DenseMatrix const& M, double& s)
{
    int const n = M.Height();
    if (n == 0 || M.Width() != n) return false;
    s = M(0, 0);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            if (M(i, j) != (i == j ? s : 0.0)) return false;
    return true;
}

// Adds t * A diag(d) A^T, t * A M A^T or t * q A A^T by the coefficient present.
void addWeighted(mfem::DenseMatrix const& A, double t, mfem::Coefficient* Q, mfem::VectorCoefficient* DQ,
                 mfem::MatrixCoefficient* MQ, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip,
                 mfem::DenseMatrix& out)
{
    if (MQ)
    {
        thread_local mfem::DenseMatrix M, AM;
        M.SetSize(MQ->GetHeight(), MQ->GetWidth());
        MQ->Eval(M, T, ip);
        // Materials hand their isotropic properties over as matrices, and a complex form's
        // missing part as the zero matrix. A (t s I) is (s t) A term by term, its other terms
        // being exact zeros, so scaling A gives the general product to the last bit without
        // the matrix product (a rounding apart changes the auxiliary-space coarsening and the
        // iteration counts); a zero matrix adds nothing.
        double scale = 0.0;
        if (isScaledIdentity(M, scale))
        {
            if (scale != 0.0)
            {
                AM.SetSize(A.Height(), A.Width());
                AM.Set(scale * t, A);
                addMultABtThreeColumns(AM, A, out);
            }
            return;
        }
        M *= t;
        AM.SetSize(A.Height(), M.Width());
        mfem::Mult(A, M, AM);
        addMultABtThreeColumns(AM, A, out);
    }
    else if (DQ)
    {
        mfem::Vector d(DQ->GetVDim());
        DQ->Eval(d, T, ip);
        d *= t;
        mfem::AddMultADAt(A, d, out);
    }
    else
    {
        if (Q) t *= Q->Eval(T, ip);
        mfem::AddMult_a_AAt(t, A, out);
    }
}

// Element assembly stores one nd x nd block per element; a space whose elements differ
// in geometry or order has no single block size.
int uniformDofs(mfem::FiniteElementSpace const& fes, char const* who)
{
    mfem::Mesh const& mesh = *fes.GetMesh();
    bool uniform = !fes.IsVariableOrder();
    int const nd = fes.GetFE(0)->GetDof();
    auto const geometry = mesh.GetElementGeometry(0);
    for (int e = 1; uniform && e < mesh.GetNE(); ++e)
        uniform = mesh.GetElementGeometry(e) == geometry && fes.GetFE(e)->GetDof() == nd;
    if (!uniform)
        throw std::runtime_error(std::format("{}::AssembleEA: element assembly needs one element type and one order on "
                                             "the whole space; use legacy assembly for mixed meshes.",
                                             who));
    return nd;
}

std::vector<double> sampleScalarCoefficient(mfem::Coefficient* Q, mfem::Mesh& mesh, mfem::IntegrationRule const& ir)
{
    if (Q == nullptr) return {1.0};
    if (auto const* constant = dynamic_cast<mfem::ConstantCoefficient const*>(Q)) return {constant->constant};
    int const ne = mesh.GetNE();
    int const nq = ir.GetNPoints();
    std::vector<double> samples(static_cast<std::size_t>(ne) * static_cast<std::size_t>(nq));
    for (int e = 0; e < ne; ++e)
    {
        mfem::ElementTransformation& T = *mesh.GetElementTransformation(e);
        for (int q = 0; q < nq; ++q)
        {
            T.SetIntPoint(&ir.IntPoint(q));
            samples[static_cast<std::size_t>(e) * nq + q] = Q->Eval(T, ir.IntPoint(q));
        }
    }
    return samples;
}

template <typename Integrator>
void assembleEAByElements(Integrator& integrator, mfem::FiniteElementSpace const& fes, mfem::Vector& emat, bool add,
                          char const* who)
{
    mfem::Mesh& mesh = *fes.GetMesh();
    int const ne = mesh.GetNE();
    if (ne == 0) return;
    int const nd = uniformDofs(fes, who);
    mfem::DenseMatrix elmat(nd);
    double* out = add ? emat.HostReadWrite() : emat.HostWrite();
    for (int e = 0; e < ne; ++e)
    {
        integrator.AssembleElementMatrix(*fes.GetFE(e), *mesh.GetElementTransformation(e), elmat);
        double* block = out + static_cast<std::size_t>(e) * nd * nd;
        for (int r = 0; r < nd; ++r)
            for (int c = 0; c < nd; ++c) block[r * nd + c] = (add ? block[r * nd + c] : 0.0) + elmat(r, c);
    }
}

// The curl-curl (curl = true) or mass kernel over all elements of a 3D edge-element space
// with a scalar coefficient: Jacobians from the mesh's geometric factors, one buffer.
void assembleEAKernel(bool curl, mfem::Coefficient* Q, mfem::IntegrationRule const* fixed,
                      mfem::FiniteElementSpace const& fes, mfem::Vector& emat, bool add, char const* who)
{
    mfem::Mesh& mesh = *fes.GetMesh();
    int const ne = mesh.GetNE();
    int const nd = uniformDofs(fes, who);
    mfem::FiniteElement const& fe = *fes.GetFE(0);
    mfem::ElementTransformation& T0 = *mesh.GetElementTransformation(0);
    mfem::IntegrationRule const& ir = curl ? curlCurlRule(fixed, fe) : massRule(fixed, fe, T0);
    int const nq = ir.GetNPoints();
    auto const tables = referenceTables(fe, ir);
    double const* table = curl ? tables->G.data() : tables->B.data();
    auto const* geometry = mesh.GetGeometricFactors(ir, mfem::GeometricFactors::JACOBIANS);
    double const* jacobians = geometry->J.HostRead();
    std::vector<double> const samples = sampleScalarCoefficient(Q, mesh, ir);
    bool const single = samples.size() == 1;

    std::vector<double> buffer(static_cast<std::size_t>(nd) * nd);
    std::vector<double> h(static_cast<std::size_t>(nd) * 3);
    double* out = add ? emat.HostReadWrite() : emat.HostWrite();
    for (int e = 0; e < ne; ++e)
    {
        std::fill(buffer.begin(), buffer.end(), 0.0);
        for (int q = 0; q < nq; ++q)
        {
            double J[3][3];
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    J[r][c] = jacobians[q + nq * (r + 3 * (c + 3 * static_cast<std::size_t>(e)))];
            double G[3][3];
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c) G[r][c] = J[0][r] * J[0][c] + J[1][r] * J[1][c] + J[2][r] * J[2][c];
            double const det = J[0][0] * (J[1][1] * J[2][2] - J[1][2] * J[2][1]) -
                               J[0][1] * (J[1][0] * J[2][2] - J[1][2] * J[2][0]) +
                               J[0][2] * (J[1][0] * J[2][1] - J[1][1] * J[2][0]);
            double const coefficient = single ? samples[0] : samples[static_cast<std::size_t>(e) * nq + q];
            double const w = ir.IntPoint(q).weight;
            double A[3][3];
            double s = 0.0;
            if (curl)
            {
                s = coefficient * w / det;
                std::copy(&G[0][0], &G[0][0] + 9, &A[0][0]);
            }
            else
            {
                // (J^T J)^{-1} from the cofactors; det(J^T J) = det(J)^2.
                s = coefficient * w * det;
                double const inv = 1.0 / (det * det);
                A[0][0] = (G[1][1] * G[2][2] - G[1][2] * G[2][1]) * inv;
                A[0][1] = (G[0][2] * G[2][1] - G[0][1] * G[2][2]) * inv;
                A[0][2] = (G[0][1] * G[1][2] - G[0][2] * G[1][1]) * inv;
                A[1][0] = (G[1][2] * G[2][0] - G[1][0] * G[2][2]) * inv;
                A[1][1] = (G[0][0] * G[2][2] - G[0][2] * G[2][0]) * inv;
                A[1][2] = (G[0][2] * G[1][0] - G[0][0] * G[1][2]) * inv;
                A[2][0] = (G[1][0] * G[2][1] - G[1][1] * G[2][0]) * inv;
                A[2][1] = (G[0][1] * G[2][0] - G[0][0] * G[2][1]) * inv;
                A[2][2] = (G[0][0] * G[1][1] - G[0][1] * G[1][0]) * inv;
            }
            for (int i = 0; i < nd; ++i)
            {
                double const g0 = table[q + nq * (0 + 3 * i)];
                double const g1 = table[q + nq * (1 + 3 * i)];
                double const g2 = table[q + nq * (2 + 3 * i)];
                for (int r = 0; r < 3; ++r) h[3 * i + r] = s * (A[r][0] * g0 + A[r][1] * g1 + A[r][2] * g2);
            }
            for (int i = 0; i < nd; ++i)
            {
                double const h0 = h[3 * i], h1 = h[3 * i + 1], h2 = h[3 * i + 2];
                double* row = buffer.data() + static_cast<std::size_t>(i) * nd;
                for (int j = 0; j < nd; ++j)
                    row[j] += h0 * table[q + nq * (0 + 3 * j)] + h1 * table[q + nq * (1 + 3 * j)] +
                              h2 * table[q + nq * (2 + 3 * j)];
            }
        }
        double* block = out + static_cast<std::size_t>(e) * nd * nd;
        for (std::size_t k = 0; k < buffer.size(); ++k) block[k] = (add ? block[k] : 0.0) + buffer[k];
    }
}

// Rows (i, c) = table(q, c, i) for one point of a reference table.
void referenceRows(std::vector<double> const& table, int q, int nq, mfem::DenseMatrix& rows)
{
    int const nc = rows.Width();
    for (int i = 0; i < rows.Height(); ++i)
        for (int c = 0; c < nc; ++c) rows(i, c) = table[q + nq * (c + nc * static_cast<std::size_t>(i))];
}

// The Jacobian (or its inverse) and the weight of the element map at each point of a
// rule, taken once per element and rule when the element is affine.
class PointGeometry
{
  public:
    PointGeometry(mfem::ElementTransformation& T, mfem::IntegrationRule const& ir, bool inverse)
        : T_(T), inverse_(inverse), cached_(affineGeometry(T, ir, inverse) != nullptr)
    {
        if (!cached_) return;
        matrix_ = inverse ? geometryCache.inverse : geometryCache.jacobian;
        weight_ = geometryCache.weight;
    }

    // Moves the transformation to the point.
    void at(mfem::IntegrationPoint const& ip)
    {
        T_.SetIntPoint(&ip);
        if (cached_) return;
        matrix_ = inverse_ ? T_.InverseJacobian() : T_.Jacobian();
        weight_ = T_.Weight();
    }
    mfem::DenseMatrix const& matrix() const { return matrix_; }
    double weight() const { return weight_; }

  private:
    mfem::ElementTransformation& T_;
    bool inverse_;
    bool cached_;
    mfem::DenseMatrix matrix_;
    double weight_ = 0.0;
};

// Physical curls P J^T / w (curl = true) or physical values V J^{-1} of the basis at
// every point of the rule, handed to `use` with the point's weight w * w_q.
template <typename Use>
void forEachPoint(mfem::FiniteElement const& el, mfem::ElementTransformation& T, mfem::IntegrationRule const& ir,
                  bool curl, Use&& use)
{
    int const nd = el.GetDof();
    int const nq = ir.GetNPoints();
    int const components = curl ? 3 : el.GetDim();
    int const vdim = curl ? 3 : std::max(T.GetSpaceDim(), el.GetRangeDim());
    auto const tables = referenceTables(el, ir);
    mfem::DenseMatrix reference(nd, components), physical(nd, vdim);
    PointGeometry geometry(T, ir, !curl);
    for (int q = 0; q < nq; ++q)
    {
        mfem::IntegrationPoint const& ip = ir.IntPoint(q);
        geometry.at(ip);
        referenceRows(curl ? tables->G : tables->B, q, nq, reference);
        if (curl)
        {
            mfem::MultABt(reference, geometry.matrix(), physical);
            physical *= 1.0 / geometry.weight();
        }
        else
        {
            mfem::Mult(reference, geometry.matrix(), physical);
        }
        use(physical, ip, geometry.weight() * ip.weight);
    }
}

} // namespace

CurlCurlIntegratorFA::~CurlCurlIntegratorFA() = default;
VectorFEMassIntegratorFA::~VectorFEMassIntegratorFA() = default;
VectorFEDomainLFIntegratorFA::~VectorFEDomainLFIntegratorFA() = default;
VectorFEDomainLFCurlIntegratorFA::~VectorFEDomainLFCurlIntegratorFA() = default;


// The curl of an edge basis function maps as J curl_ref / det J.
void CurlCurlIntegratorFA::AssembleElementMatrix(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                                                 mfem::DenseMatrix& elmat)
{
    if (!(el.GetDim() == 3 && el.GetCurlDim() == 3 && isCurlElement(el)))
        return mfem::CurlCurlIntegrator::AssembleElementMatrix(el, T, elmat);
    elmat.SetSize(el.GetDof());
    elmat = 0.0;
    forEachPoint(el, T, curlCurlRule(IntRule, el), true, [&](auto const& curls, auto const& ip, double t) {
        addWeighted(curls, t, Q, DQ, MQ, T, ip, elmat);
    });
}

void CurlCurlIntegratorFA::AssembleEA(mfem::FiniteElementSpace const& fes, mfem::Vector& emat, bool const add)
{
    mfem::Mesh const& mesh = *fes.GetMesh();
    if (mesh.GetNE() == 0) return;
    if (fes.GetFE(0)->GetDim() == 3 && isCurlElement(*fes.GetFE(0)) && MQ == nullptr && DQ == nullptr)
        return assembleEAKernel(true, Q, IntRule, fes, emat, add, "CurlCurlIntegratorFA");
    assembleEAByElements(*this, fes, emat, add, "CurlCurlIntegratorFA");
}

// Edge basis functions map as V J^{-1}.
void VectorFEMassIntegratorFA::AssembleElementMatrix(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                                                     mfem::DenseMatrix& elmat)
{
    if (!isCurlElement(el)) return mfem::VectorFEMassIntegrator::AssembleElementMatrix(el, T, elmat);
    elmat.SetSize(el.GetDof());
    elmat = 0.0;
    forEachPoint(el, T, massRule(IntRule, el, T), false, [&](auto const& values, auto const& ip, double t) {
        addWeighted(values, t, Q, DQ, MQ, T, ip, elmat);
    });
}

void VectorFEMassIntegratorFA::AssembleEA(mfem::FiniteElementSpace const& fes, mfem::Vector& emat, bool const add)
{
    mfem::Mesh const& mesh = *fes.GetMesh();
    if (mesh.GetNE() == 0) return;
    if (fes.GetFE(0)->GetDim() == 3 && isCurlElement(*fes.GetFE(0)) && MQ == nullptr && DQ == nullptr)
        return assembleEAKernel(false, Q, IntRule, fes, emat, add, "VectorFEMassIntegratorFA");
    assembleEAByElements(*this, fes, emat, add, "VectorFEMassIntegratorFA");
}

namespace {

void assembleLoad(mfem::FiniteElement const& el, mfem::ElementTransformation& T, mfem::IntegrationRule const& ir,
                  bool curl, mfem::VectorCoefficient& F, mfem::Vector& elvect)
{
    elvect.SetSize(el.GetDof());
    elvect = 0.0;
    mfem::Vector f(F.GetVDim());
    forEachPoint(el, T, ir, curl, [&](auto const& shapes, auto const& ip, double t) {
        F.Eval(f, T, ip);
        f *= t;
        shapes.AddMult(f, elvect);
    });
}

} // namespace

void VectorFEDomainLFIntegratorFA::AssembleRHSElementVect(mfem::FiniteElement const& el,
                                                          mfem::ElementTransformation& T, mfem::Vector& elvect)
{
    if (!isCurlElement(el)) return mfem::VectorFEDomainLFIntegrator::AssembleRHSElementVect(el, T, elvect);
    assembleLoad(el, T, loadRule(IntRule, el), false, F_, elvect);
}

void VectorFEDomainLFCurlIntegratorFA::AssembleRHSElementVect(mfem::FiniteElement const& el,
                                                              mfem::ElementTransformation& T, mfem::Vector& elvect)
{
    if (!(T.GetSpaceDim() == 3 && el.GetCurlDim() == 3 && isCurlElement(el)))
        return mfem::VectorFEDomainLFCurlIntegrator::AssembleRHSElementVect(el, T, elvect);
    assembleLoad(el, T, loadRule(IntRule, el), true, F_, elvect);
}

namespace {

// Whether a nodal element on `T` takes the cached path: a square affine map given by nodes.
bool affineNodal(mfem::FiniteElement const& el, mfem::ElementTransformation& T)
{
    auto* iso = dynamic_cast<mfem::IsoparametricTransformation*>(&T);
    return el.GetRangeType() == mfem::FiniteElement::SCALAR && el.GetMapType() == mfem::FiniteElement::VALUE &&
           iso != nullptr && iso->GetFE() != nullptr && T.OrderJ() == 0 && T.GetSpaceDim() == el.GetDim();
}

// Calls use(dshape, ip, weight, map) at every point of the rule with T moved to the point:
// the reference gradients come from the cached tables, and the weight and the map (the
// inverse or the adjugate of the Jacobian) are taken once, an affine cell's one Jacobian
// being the library's at every point to the bit.
template <typename Use>
void forEachNodalPoint(mfem::FiniteElement const& el, mfem::ElementTransformation& T, mfem::IntegrationRule const& ir,
                       bool inverse, Use&& use)
{
    int const nq = ir.GetNPoints();
    if (nq == 0) return;
    auto const tables = referenceTables(el, ir);
    T.SetIntPoint(&ir.IntPoint(0));
    double const weight = T.Weight();
    mfem::DenseMatrix const map(inverse ? T.InverseJacobian() : T.AdjugateJacobian());
    mfem::DenseMatrix dshape(el.GetDof(), el.GetDim());
    for (int q = 0; q < nq; ++q)
    {
        mfem::IntegrationPoint const& ip = ir.IntPoint(q);
        T.SetIntPoint(&ip);
        referenceRows(tables->G, q, nq, dshape);
        use(dshape, ip, weight, map);
    }
}

} // namespace

DiffusionIntegratorFA::~DiffusionIntegratorFA() = default;

void DiffusionIntegratorFA::AssembleElementMatrix(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                                                  mfem::DenseMatrix& elmat)
{
    if (VQ != nullptr || MQ != nullptr || !affineNodal(el, T))
        return mfem::DiffusionIntegrator::AssembleElementMatrix(el, T, elmat);
    elmat.SetSize(el.GetDof());
    elmat = 0.0;
    mfem::DenseMatrix dshapedxt(el.GetDof(), el.GetDim());
    forEachNodalPoint(el, T, IntRule ? *IntRule : GetRule(el, el), false,
                      [&](mfem::DenseMatrix const& dshape, mfem::IntegrationPoint const& ip, double weight,
                          mfem::DenseMatrix const& adjugate) {
                          double w = ip.weight / weight;
                          mfem::Mult(dshape, adjugate, dshapedxt);
                          if (Q) w *= Q->Eval(T, ip);
                          mfem::AddMult_a_AAt(w, dshapedxt, elmat);
                      });
}

DomainLFGradIntegratorFA::~DomainLFGradIntegratorFA() = default;

void DomainLFGradIntegratorFA::AssembleRHSElementVect(mfem::FiniteElement const& el, mfem::ElementTransformation& T,
                                                      mfem::Vector& elvect)
{
    if (!affineNodal(el, T)) return mfem::DomainLFGradIntegrator::AssembleRHSElementVect(el, T, elvect);
    elvect.SetSize(el.GetDof());
    elvect = 0.0;
    mfem::DenseMatrix physical(el.GetDof(), el.GetDim());
    mfem::Vector value(Q_.GetVDim());
    forEachNodalPoint(el, T, IntRule ? *IntRule : mfem::IntRules.Get(el.GetGeomType(), 2 * el.GetOrder()), true,
                      [&](mfem::DenseMatrix const& dshape, mfem::IntegrationPoint const& ip, double weight,
                          mfem::DenseMatrix const& inverse) {
                          mfem::Mult(dshape, inverse, physical);
                          Q_.Eval(value, T, ip);
                          value *= ip.weight * weight;
                          physical.AddMult(value, elvect);
                      });
}

} // namespace vornel::Core::WeakForms::detail
