// Assembly time per degree of freedom of a diffusion matrix on hexahedra, p = 1..4: the
// libCEED path (first assembly, and reassembly with cached pattern and map) against MFEM's
// element-by-element assembly. Resource: VORNEL_ASSEMBLY_BACKEND or the processor's default.
#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"
#include "Core/Weakforms/FastIntegrators/Backend.hpp"
#include "Core/Weakforms/FastIntegrators/DomainAssembly.hpp"
#include "Core/Weakforms/WeakForm.hpp"

#include <mfem.hpp>
#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace fi = vornel::Core::WeakForms::FastIntegrators;
using vornel::Core::WeakForms::CeedFormSpec;
using vornel::Core::WeakForms::CeedOperatorKind;

namespace {

// Times three assemblies of the same matrix for each order and prints them per degree of freedom
// and as ratios. The timer helper returns the wall time of one call; main keeps the smallest of
// three rounds. Within a round the order of calls matters: the cache is emptied, the first libCEED
// call fills it, and the second, identical call finds it filled. The MFEM assembly then runs on
// the same space and coefficient.
template <typename F>
double seconds(F&& f)
{
    auto const start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    MPI_Init(&argc, &argv);
    mfem::set_error_action(mfem::MFEM_ERROR_THROW);
    fi::ensureInitialized();
    std::printf("libCEED resource: %s\n", fi::ceed::print().c_str());
    // Fewer elements at higher order keep the problems of similar size: (p n + 1)^3 gives 25^3 =
    // 15625 dofs for p = 1 and 33^3 = 35937 for p = 4.
    int const elementsPerSide[] = {24, 14, 10, 8};
    for (int p = 1; p <= 4; ++p) {
        int const n = elementsPerSide[p - 1];
        auto mesh = mfem::Mesh::MakeCartesian3D(n, n, n, mfem::Element::HEXAHEDRON, 1.0, 1.0, 1.0);
        mfem::H1_FECollection fec(p, 3);
        mfem::FiniteElementSpace fes(&mesh, &fec);
        int const dofs = fes.GetVSize();
        std::printf("p = %d: %d^3 hexahedra, %d dofs, diffusion with a constant coefficient\n", p, n, dofs);
        mfem::ConstantCoefficient one(1.0);
        std::vector<CeedFormSpec> forms{{CeedOperatorKind::Diffusion, &one, nullptr, nullptr, 0, 2, false, false, nullptr, "k"}};
        mfem::Vector x(dofs), y1, y2;
        x = 0.0;
        vornel::TimeStamp const stamp{1};
        // Best of three runs each, so a busy machine inflates the figures less.
        double first = 1e300, again = 1e300, legacy = 1e300;
        for (int run = 0; run < 3; ++run) {
            // Without this, rounds two and three would time the cached path as a first assembly,
            // and the minimum would hide the set-up cost.
            fi::clearCache();
            first = std::min(first, seconds([&] { fi::assembleCeedForms(fes, stamp, forms, x, y1, x, y2); }));
            again = std::min(again, seconds([&] { fi::assembleCeedForms(fes, stamp, forms, x, y1, x, y2); }));
            // The time covers the form's construction, assembly, finalising and destruction, since
            // the form lives inside the lambda. The form owns the integrator and deletes it.
            legacy = std::min(legacy, seconds([&] {
                mfem::BilinearForm a(&fes);
                a.AddDomainIntegrator(new mfem::DiffusionIntegrator(one));
                a.Assemble();
                a.Finalize();
            }));
        }
        // Converts seconds to nanoseconds per dof: with 15625 dofs the factor is 64000, so 1 ms
        // becomes 64 ns/dof.
        double const ns = 1e9 / dofs;
        std::printf("figure: ceed_first_assembly_p%d %.1f ns/dof\n", p, first * ns);
        std::printf("figure: ceed_reassembly_p%d %.1f ns/dof\n", p, again * ns);
        std::printf("figure: mfem_legacy_assembly_p%d %.1f ns/dof\n", p, legacy * ns);
        std::printf("figure: ceed_first_over_legacy_p%d %.2f ratio\n", p, first / legacy);
        std::printf("figure: ceed_reassembly_over_first_p%d %.2f ratio\n", p, again / first);
        // Empties the cache while the space, mesh and coefficient of this order still exist; for
        // the last order this is also before MPI_Finalize.
        fi::clearCache();
    }
    MPI_Finalize();
    return 0;
}
