// Throughput of the fast field evaluation against the library's GetCurl/GetValue on 1, 2
// and 4 threads, and the allocations it makes once warm (counted by a replaced operator
// new). The library path is not thread-safe, so its threads take the wrappers' lock, as
// they do in assembly. Nédélec order 2 and H1 order 2 on a tetrahedral cube of 6·12^3 cells.
#include "Core/Coefficients/FastFieldEvaluation.hpp"

#include <mfem.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace {
std::atomic<long> allocations{0};
}

void* operator new(std::size_t size)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

namespace {

using Clock = std::chrono::steady_clock;

// Evaluations per second over all threads; `evaluate` runs one evaluation.
template <typename Evaluate>
double throughput(mfem::Mesh& mesh, int threads, mfem::IntegrationRule const& rule, Evaluate const& evaluate)
{
    auto const start = Clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            mfem::IsoparametricTransformation T;
            mfem::Vector out(3);
            for (int e = t; e < mesh.GetNE(); e += threads)
            {
                mesh.GetElementTransformation(e, &T);
                for (int q = 0; q < rule.GetNPoints(); ++q)
                {
                    T.SetIntPoint(&rule.IntPoint(q));
                    evaluate(T, rule.IntPoint(q), out);
                }
            }
        });
    for (auto& thread : pool) thread.join();
    double const elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    return mesh.GetNE() * rule.GetNPoints() / elapsed;
}

} // namespace

int main(int argc, char** argv)
{
    mfem::Mpi::Init(argc, argv);
    auto mesh = mfem::Mesh::MakeCartesian3D(12, 12, 12, mfem::Element::TETRAHEDRON, 1.0, 1.0, 1.0);
    mfem::ND_FECollection nd(2, 3);
    mfem::H1_FECollection h1(2, 3);
    mfem::FiniteElementSpace edgeSpace(&mesh, &nd), scalarSpace(&mesh, &h1);
    mfem::GridFunction E(&edgeSpace), u(&scalarSpace);
    E.Randomize(1);
    u.Randomize(2);
    auto const& rule = mfem::IntRules.Get(mfem::Geometry::TETRAHEDRON, 4);
    std::printf("problem: %d tetrahedra, %d points each, Nedelec and H1 order 2\n", mesh.GetNE(), rule.GetNPoints());

    std::mutex lock;
    vornel::FastCurlGridFunctionCoefficient fastCurl(&E);
    vornel::FastGridFunctionCoefficient fastValue(&u);
    auto const libraryCurl = [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const&, mfem::Vector& out) {
        std::lock_guard guard(lock);
        E.GetCurl(T, out);
    };
    auto const curl = [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip, mfem::Vector& out) {
        fastCurl.Eval(out, T, ip);
    };
    auto const libraryValue = [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip, mfem::Vector& out) {
        std::lock_guard guard(lock);
        out(0) = u.GetValue(T, ip);
    };
    auto const value = [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip, mfem::Vector& out) {
        out(0) = fastValue.Eval(T, ip);
    };

    throughput(mesh, 1, rule, curl); // warm the caches of the main thread
    for (int threads : {1, 2, 4})
    {
        double const fast = throughput(mesh, threads, rule, curl);
        double const library = throughput(mesh, threads, rule, libraryCurl);
        std::printf("figure: curl_fast_%dthreads %.2f Mevals/s\n", threads, fast / 1e6);
        std::printf("figure: curl_library_%dthreads %.2f Mevals/s\n", threads, library / 1e6);
        std::printf("figure: curl_speedup_%dthreads %.1f x\n", threads, fast / library);
        double const fastScalar = throughput(mesh, threads, rule, value);
        double const libraryScalar = throughput(mesh, threads, rule, libraryValue);
        std::printf("figure: value_fast_%dthreads %.2f Mevals/s\n", threads, fastScalar / 1e6);
        std::printf("figure: value_library_%dthreads %.2f Mevals/s\n", threads, libraryScalar / 1e6);
        std::printf("figure: value_speedup_%dthreads %.1f x\n", threads, fastScalar / libraryScalar);
    }

    // A coefficient that reads the curl of one field and the value of another at each point,
    // as a flux density and a field strength are read together.
    auto const both = [&](mfem::ElementTransformation& T, mfem::IntegrationPoint const& ip, mfem::Vector& out) {
        fastCurl.Eval(out, T, ip);
        out(0) += fastValue.Eval(T, ip);
    };
    std::printf("figure: curl_and_value_in_turn_1threads %.2f Mevals/s\n", throughput(mesh, 1, rule, both) / 1e6);

    // Warm in this thread, then count what a second sweep allocates.
    mfem::IsoparametricTransformation T;
    mfem::Vector out(3);
    auto sweep = [&] {
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementTransformation(e, &T);
            for (int q = 0; q < rule.GetNPoints(); ++q)
            {
                T.SetIntPoint(&rule.IntPoint(q));
                vornel::FastFieldEvaluation::curl(E, T, rule.IntPoint(q), out);
            }
        }
    };
    auto scalarSweep = [&] {
        for (int e = 0; e < mesh.GetNE(); ++e)
        {
            mesh.GetElementTransformation(e, &T);
            for (int q = 0; q < rule.GetNPoints(); ++q)
            {
                T.SetIntPoint(&rule.IntPoint(q));
                vornel::FastFieldEvaluation::value(u, T, rule.IntPoint(q), out);
            }
        }
    };
    sweep();
    scalarSweep();
    long before = allocations.load();
    sweep();
    std::printf("figure: curl_allocations_after_warmup %ld count\n", allocations.load() - before);
    before = allocations.load();
    scalarSweep();
    std::printf("figure: value_allocations_after_warmup %ld count\n", allocations.load() - before);
    return 0;
}
