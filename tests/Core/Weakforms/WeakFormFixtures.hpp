#pragma once
// Meshes and coefficients shared by the weak-form tests.
#include "Core/Coefficients/CffVariableTrait.hpp"
#include "Core/Coefficients/ReentrantEngine.hpp"
#include "Core/Mesh/CurrentMesh.hpp"
#include "Core/Mesh/Mesh.hpp"
#include "Core/Mesh/MeshTestUtils.hpp"

#include <mfem.hpp>

#include <cmath>
#include <memory>
#include <string>

namespace vornel::test {

// A distributed mesh loaded the way the simulation loads it, installed as the current
// mesh so that markers resolve against it.
class LoadedMesh
{
  public:
    LoadedMesh(mfem::Mesh& serial, std::string const& tag)
        : file_(serial, tag), mesh_(std::make_unique<Mesh>(file_.path(), SharedList<MatchingInterfaceCondition>{},
                                                           SharedList<MergedInterfaceCondition>{}))
    {
        setCurrentMeshProvider([m = mesh_.get()] { return static_cast<Mesh const*>(m); });
    }
    ~LoadedMesh() { setCurrentMeshProvider({}); }

    mfem::ParMesh& pmesh() const { return *mesh_->getParMesh(); }

  private:
    TempMeshFile file_;
    std::unique_ptr<Mesh> mesh_;
};

// Moves every vertex by a fixed pseudo-random amount below a quarter of the spacing h,
// keeping elements valid and making hexahedra non-affine.
inline void distort(mfem::Mesh& mesh, double h)
{
    for (int v = 0; v < mesh.GetNV(); ++v)
    {
        double* x = mesh.GetVertex(v);
        for (int d = 0; d < 3; ++d) x[d] += 0.2 * h * std::sin(12.9898 * (v + 1) + 78.233 * (d + 1));
    }
}

// A reentrant position-dependent scalar, as models pass them.
class SmoothScalar : public ScalarEngine<SmoothScalar>
{
  public:
    double evaluate(mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        double x[3];
        mfem::Vector p(x, 3);
        T.Transform(ip, p);
        return 1.0 + x[0] * x[0] + 0.5 * x[1] * x[2];
    }
};

class SmoothVector : public VectorEngine<SmoothVector>
{
  public:
    SmoothVector() : VectorEngine(3) {}
    void evaluate(mfem::Vector& v, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        double x[3];
        mfem::Vector p(x, 3);
        T.Transform(ip, p);
        v.SetSize(3);
        v(0) = 1.0 + x[1];
        v(1) = 2.0 - x[0] * x[2];
        v(2) = 0.5 + x[0];
    }
};

class SmoothMatrix : public MatrixEngine<SmoothMatrix>
{
  public:
    SmoothMatrix() : MatrixEngine(3, 3) {}
    void evaluate(mfem::DenseMatrix& m, mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip) const
    {
        double x[3];
        mfem::Vector p(x, 3);
        T.Transform(ip, p);
        m.SetSize(3);
        m = 0.0;
        m(0, 0) = 2.0 + x[0];
        m(1, 1) = 1.5;
        m(2, 2) = 1.0 + x[2];
        m(0, 1) = m(1, 0) = 0.3 * x[1];
        m(1, 2) = m(2, 1) = 0.2;
    }
};

// A constant engine that says so.
class ConstantScalar : public ScalarEngine<ConstantScalar>, public CoefficientOrderTrait
{
  public:
    explicit ConstantScalar(double value) : value_(value) {}
    double evaluate(mfem::ElementTransformation&, mfem::IntegrationPoint const&) const { return value_; }
    int coefficientOrder() const override { return 0; }

  private:
    double value_;
};

inline double maxAbs(mfem::DenseMatrix const& m)
{
    double r = 0.0;
    for (int i = 0; i < m.Height() * m.Width(); ++i) r = std::max(r, std::abs(m.Data()[i]));
    return r;
}

} // namespace vornel::test
