#pragma once
// Meshes, vectors and error capture shared by the DG Maxwell operator tests.
#include "TestUtils.hpp"

#include <general/forall.hpp>
#include <gtest/gtest.h>
#include <mfem.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>

namespace vornel::test::dgmaxwell {


// Makes the library throw on its aborts and failed verifications.
struct ThrowOnMfemError
{
    ThrowOnMfemError() { mfem::set_error_action(mfem::MFEM_ERROR_THROW); }
};

enum class Geometry
{
    Affine,    // a Cartesian box
    Trilinear, // vertices moved: non-affine hexahedra
    Curved,    // order-2 nodes bent smoothly
};

inline char const* name(Geometry g)
{
    switch (g)
    {
    case Geometry::Affine: return "affine";
    case Geometry::Trilinear: return "trilinear";
    case Geometry::Curved: return "curved";
    }
    return "?";
}

// An nx x ny x nz box of unit hexahedra of the given kind.
inline mfem::Mesh hexBox(int nx, int ny, int nz, Geometry g = Geometry::Affine)
{
    mfem::Mesh mesh = mfem::Mesh::MakeCartesian3D(nx, ny, nz, mfem::Element::HEXAHEDRON, nx, ny, nz);
    if (g == Geometry::Trilinear)
    {
        for (int v = 0; v < mesh.GetNV(); ++v)
        {
            double* x = mesh.GetVertex(v);
            for (int d = 0; d < 3; ++d) x[d] += 0.15 * std::sin(12.9898 * (v + 1) + 78.233 * (d + 1));
        }
    }
    if (g == Geometry::Curved)
    {
        mesh.SetCurvature(2);
        mesh.Transform([](mfem::Vector const& x, mfem::Vector& y) {
            y = x;
            y(0) += 0.08 * std::sin(1.3 * x(1)) * std::cos(0.7 * x(2));
            y(1) += 0.06 * std::sin(0.9 * x(2) + 0.4 * x(0));
            y(2) += 0.07 * std::cos(1.1 * x(0)) * std::sin(0.8 * x(1));
        });
    }
    return mesh;
}

inline mfem::Vector randomVector(int n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> dist(-1.0, 1.0);
    mfem::Vector v(n);
    for (int i = 0; i < n; ++i) v(i) = dist(gen);
    return v;
}

inline double maxAbs(mfem::Vector const& v)
{
    double m = 0.0;
    for (int i = 0; i < v.Size(); ++i) m = std::max(m, std::abs(v(i)));
    return m;
}

// max |a - b| over max |b|.
inline double relativeDifference(mfem::Vector const& a, mfem::Vector const& b)
{
    mfem::Vector d(a);
    d -= b;
    return maxAbs(d) / std::max(maxAbs(b), 1e-300);
}

// The text of the library error the call raises; empty when it raises none.
inline std::string mfemErrorOf(std::function<void()> const& call)
{
    try
    {
        call();
    }
    catch (mfem::ErrorException const& e)
    {
        return e.what();
    }
    return {};
}

// The message part of the library's abort text, up to the location lines.
inline std::string abortMessage(std::string const& text)
{
    auto const end = text.find("\n ... in function: ");
    return text.substr(0, end);
}

// The function named in the library's error text.
inline std::string abortFunction(std::string const& text)
{
    std::string const tag = "\n ... in function: ";
    auto const begin = text.find(tag);
    if (begin == std::string::npos) return {};
    auto const end = text.find("\n ... in file: ", begin);
    return text.substr(begin + tag.size(), end - begin - tag.size());
}

// The source file named in the library's error text, without its line.
inline std::string abortFile(std::string const& text)
{
    std::string const tag = "\n ... in file: ";
    auto const begin = text.find(tag);
    if (begin == std::string::npos) return {};
    auto const end = text.rfind(':');
    return text.substr(begin + tag.size(), end - begin - tag.size());
}

// A smooth positive scalar that differs between neighbouring elements' sides only through
// the position.
inline double smoothBeta(mfem::Vector const& x)
{
    return 1.5 + 0.3 * x(0) - 0.2 * x(1) * x(2) + 0.1 * x(2) * x(2);
}

} // namespace vornel::test::dgmaxwell
