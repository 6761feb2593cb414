#pragma once
// Shared set-up of the fast-integrator tests: the backend on a chosen CPU resource, errors
// as exceptions, and small curved meshes.
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/Backend.hpp"
#include "Core/Weakforms/FastIntegrators/DomainAssembly.hpp"

#include <mfem.hpp>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

namespace vornel::test {

// Every test runs on both CPU resources the backend is verified on.
inline std::vector<std::string> ceedResources() { return {"/cpu/self/ref/serial", "/cpu/self/opt/blocked"}; }

inline void startBackend(std::string const& resource)
{
    mfem::set_error_action(mfem::MFEM_ERROR_THROW);
    namespace fi = Core::WeakForms::FastIntegrators;
    if (fi::isInitialized() && fi::ceed::print() == resource) return;
    fi::finalize();
    fi::initialize(resource, fi::internal::kernelSourceRoot());
}

// Runs f and returns the message it threw, or "" when it did not throw.
inline std::string thrownMessage(std::function<void()> const& f)
{
    try {
        f();
    } catch (std::exception const& e) {
        return e.what();
    }
    return {};
}

inline mfem::Mesh cube(int n, mfem::Element::Type type, bool curved)
{
    auto mesh = mfem::Mesh::MakeCartesian3D(n, n, n, type, 1.0, 1.0, 1.0);
    if (curved) {
        // A smooth, orientation-preserving warp so Jacobians vary inside the elements.
        mesh.Transform([](mfem::Vector const& x, mfem::Vector& y) {
            y = x;
            y(0) += 0.05 * std::sin(M_PI * x(1)) * std::sin(M_PI * x(2));
            y(1) += 0.05 * std::sin(M_PI * x(0)) * x(2);
            y(2) += 0.04 * x(0) * x(1);
        });
    }
    return mesh;
}

// Attribute 1 left of x = 0.5, attribute 2 right of it; optionally periodic in x.
inline std::unique_ptr<mfem::ParMesh> twoMaterialCube(int n, mfem::Element::Type type, bool curved,
                                                      bool periodic = false)
{
    auto mesh = cube(n, type, curved);
    if (periodic) {
        std::vector<mfem::Vector> shift{mfem::Vector({1.0, 0.0, 0.0})};
        mesh = mfem::Mesh::MakePeriodic(mesh, mesh.CreatePeriodicVertexMapping(shift));
    }
    for (int e = 0; e < mesh.GetNE(); ++e) {
        mfem::Vector center(3);
        mesh.GetElementCenter(e, center);
        mesh.SetAttribute(e, center(0) < 0.5 ? 1 : 2);
    }
    mesh.SetAttributes();
    return std::make_unique<mfem::ParMesh>(MPI_COMM_WORLD, mesh);
}

// Whether the kernel at `location` ("qfunctions/<dir>/<file>_qf.h:<function>") ships beside
// the library, where backends that compile kernels at run time read it.
inline bool kernelShipped(std::string const& location)
{
    auto const colon = location.find(':');
    std::ifstream file(std::filesystem::path(Core::WeakForms::FastIntegrators::internal::kernelSourceRoot()) /
                       location.substr(0, colon));
    std::string const text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    return text.find("CEED_QFUNCTION(" + location.substr(colon + 1) + ")") != std::string::npos;
}

// A test suite run once per CPU resource: derive a named fixture and instantiate it with
// ::testing::ValuesIn(ceedResources()).
class OnCeedResources : public ::testing::TestWithParam<std::string>
{
  protected:
    void SetUp() override
    {
        if (GetParam().starts_with("/cpu/self/avx") &&
            !Core::WeakForms::FastIntegrators::internal::processorRunsAvxBackend())
            GTEST_SKIP() << "this processor lacks AVX-512F or AVX-512VL, which the installed libCEED's avx kernels "
                            "use";
        startBackend(GetParam());
    }
};

} // namespace vornel::test
