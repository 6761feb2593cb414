#pragma once
// Small meshes and evaluation helpers shared by the coefficient tests.
#include <gtest/gtest.h>
#include <mfem.hpp>
#include <mpi.h>

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace vornel::test {

// Makes the library throw on its verification failures so that tests can observe them.
struct ThrowOnLibraryError
{
    ThrowOnLibraryError() { mfem::set_error_action(mfem::MFEM_ERROR_THROW); }
};

inline std::unique_ptr<mfem::ParMesh> parallelCube(int n, double sx = 1.0, double sy = 1.0, double sz = 1.0)
{
    mfem::Mesh serial = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON, sx, sy, sz);
    return std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, serial);
}

// The element's transformation set to the element's first quadrature point of order 2.
struct ElementPoint
{
    mfem::IsoparametricTransformation T;
    mfem::IntegrationPoint ip;

    ElementPoint(mfem::Mesh const& mesh, int element, mfem::IntegrationPoint const& at) : ip(at)
    {
        mesh.GetElementTransformation(element, &T);
        T.SetIntPoint(&ip);
    }
    ElementPoint(mfem::Mesh const& mesh, int element)
        : ElementPoint(mesh, element, mfem::IntRules.Get(mesh.GetElementGeometry(element), 2).IntPoint(0))
    {
    }
};

inline double evalScalar(mfem::Coefficient const& c, mfem::Mesh const& mesh, int element)
{
    ElementPoint p(mesh, element);
    return const_cast<mfem::Coefficient&>(c).Eval(p.T, p.ip);
}

inline mfem::Vector evalVector(mfem::VectorCoefficient const& c, mfem::Mesh const& mesh, int element)
{
    ElementPoint p(mesh, element);
    mfem::Vector v;
    const_cast<mfem::VectorCoefficient&>(c).Eval(v, p.T, p.ip);
    return v;
}

inline mfem::DenseMatrix evalMatrix(mfem::MatrixCoefficient const& c, mfem::Mesh const& mesh, int element)
{
    ElementPoint p(mesh, element);
    mfem::DenseMatrix m;
    const_cast<mfem::MatrixCoefficient&>(c).Eval(m, p.T, p.ip);
    return m;
}

// Evaluates `c` at a fixed point of every element, serially, then from `threads` threads at
// once (each sweeping all elements several times) and returns whether all agree bitwise.
inline bool threadedMatchesSerial(mfem::Coefficient const& c, mfem::Mesh const& mesh, int threads = 8)
{
    int const ne = mesh.GetNE();
    std::vector<double> serial(static_cast<std::size_t>(ne));
    std::vector<mfem::IntegrationPoint> points(static_cast<std::size_t>(ne));
    for (int e = 0; e < ne; ++e)
    {
        points[static_cast<std::size_t>(e)] = mfem::IntRules.Get(mesh.GetElementGeometry(e), 2).IntPoint(0);
        serial[static_cast<std::size_t>(e)] = evalScalar(c, mesh, e);
    }
    auto at = [&](int e) {
        ElementPoint p(mesh, e, points[static_cast<std::size_t>(e)]);
        return const_cast<mfem::Coefficient&>(c).Eval(p.T, p.ip);
    };
    std::vector<int> ok(static_cast<std::size_t>(threads), 1);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            for (int sweep = 0; sweep < 5; ++sweep)
                for (int e = 0; e < ne; ++e)
                    if (at((e + t) % ne) != serial[static_cast<std::size_t>((e + t) % ne)])
                        ok[static_cast<std::size_t>(t)] = 0;
        });
    for (auto& th : pool) th.join();
    for (int v : ok)
        if (!v) return false;
    return true;
}

} // namespace vornel::test
