/*
 * Checks how the libCEED backend is chosen, started, refused and stopped, and the pieces of the
 * assembly that can be checked without a whole form: the COO to CSR map, the coefficient words
 * handed to kernels, the point kernels and the table that selects them. The startup tests share
 * state of the whole process, namely the backend, the variable VORNEL_ASSEMBLY_BACKEND and the
 * recorded source roots, so those that start a backend first finalize an earlier one. Refusals are
 * read back as exception text, which is why these tests set MFEM's error action to throw before
 * provoking them.
 */
#include "CeedTestSupport.hpp"

#include "Core/Mesh/TimeStamp.hpp"
#include "Core/Weakforms/FastIntegrators/Coefficient.hpp"
#include "Core/Weakforms/FastIntegrators/CooToCsrMap.hpp"
#include "Core/Weakforms/WeakForm.hpp"
#include "Core/Weakforms/FastIntegrators/MaterialCoefficient.hpp"
#include "Core/Weakforms/FastIntegrators/Operator.hpp"
#include "Core/Weakforms/FastIntegrators/HCurlLoad.hpp"
#include "Core/Weakforms/FastIntegrators/HCurlOperator.hpp"
#include "Core/Weakforms/FastIntegrators/KernelChoice.hpp"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/elasticity_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/h1gradvalue_sym_vector_33_qf.h"
#include "Core/Weakforms/FastIntegrators/qfunctions/33/h1gradvalue_vector_33_qf.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <tuple>

using namespace vornel;
namespace fi = vornel::Core::WeakForms::FastIntegrators;
namespace ceed = vornel::Core::WeakForms::FastIntegrators::ceed;
using Core::WeakForms::CeedOperatorKind;

namespace {

// Sets the backend variable for one scope, or unsets it when given null, and puts the earlier
// state back on leaving. The environment belongs to the process, so a value left behind would
// steer the backend choice of later tests.
struct EnvGuard
{
    explicit EnvGuard(char const* value)
    {
        // The text is copied because the pointer from getenv may stop being valid once setenv or
        // unsetenv runs. The comma expression puts both assignments under the if, so had stays
        // false when the variable was not set.
        if (auto const* old = std::getenv("VORNEL_ASSEMBLY_BACKEND")) saved = old, had = true;
        if (value)
            setenv("VORNEL_ASSEMBLY_BACKEND", value, 1);
        else
            unsetenv("VORNEL_ASSEMBLY_BACKEND");
    }
    ~EnvGuard()
    {
        if (had)
            setenv("VORNEL_ASSEMBLY_BACKEND", saved.c_str(), 1);
        else
            unsetenv("VORNEL_ASSEMBLY_BACKEND");
    }
    std::string saved;
    // Separates a variable that was not set from one set to an empty text, which saved cannot tell
    // apart; the destructor unsets the variable in the first case.
    bool had = false;
};

// Every kernel-source root the library hands to libCEED, in order.
std::vector<std::string>& addedJitRoots()
{
    // A function-local static is built on the first call, so the recording works even if the
    // interposed function below runs during static initialization.
    static std::vector<std::string> roots;
    return roots;
}

} // namespace

// Takes the library's calls (an executable's definition comes before the shared library's),
// notes the root and passes it on.
extern "C" int CeedAddJitSourceRoot(Ceed ceed, char const* root)
{
    using Add = int (*)(Ceed, char const*);
    // RTLD_NEXT finds the next definition after this executable in the search order, which is
    // libCEED's own. Calling the function by its name here would recurse into this one. The lookup
    // runs once, on the first call.
    static auto const next = reinterpret_cast<Add>(dlsym(RTLD_NEXT, "CeedAddJitSourceRoot"));
    // A std::string must not be built from a null pointer. The text used instead is no absolute
    // path, so a null root still fails the check in TheWorkingDirectoryIsNoKernelSourceRoot.
    addedJitRoots().emplace_back(root != nullptr ? root : "(null)");
    return next(ceed, root);
}

TEST(CeedStartup, ResourceRuleFollowsEnvironmentThenDeviceThenProcessor)
{
    struct Case
    {
        char const* env;
        bool hip, cuda, avx;
        char const* expected;
    };
    // The rows pin the precedence: a named resource wins although both devices are present, hip
    // wins over cuda, cuda wins over avx, and the opt backend remains when no flag is true.
    Case const cases[] = {
        {"/cpu/self/ref/serial", true, true, true, "/cpu/self/ref/serial"},
        {"", true, true, false, "/gpu/hip/gen"},
        {nullptr, false, true, true, "/gpu/cuda/gen"},
        {nullptr, false, false, true, "/cpu/self/avx/blocked"},
        {"", false, false, false, "/cpu/self/opt/blocked"},
    };
    for (auto const& c : cases)
        EXPECT_EQ(fi::internal::chooseBackendResource(c.env, c.hip, c.cuda, c.avx), c.expected);
}

// The avx backend's contraction uses AVX-512VL, so AVX or AVX2 alone must leave the choice at
// the plain blocked backend, which runs on every x86-64 processor the library does.
TEST(CeedStartup, TheAvxBackendIsChosenOnlyWhereItsKernelsRun)
{
    struct Case
    {
        bool avx, avx512f, avx512vl, runs;
    };
    // The third and fourth rows each lack just one of the two AVX-512 flags, so a rule that tested
    // only the other one would fail here.
    Case const cases[] = {
        {false, false, false, false}, {true, false, false, false}, {true, true, false, false},
        {true, false, true, false},   {true, true, true, true},
    };
    for (auto const& c : cases) {
        bool const runs = fi::internal::runsAvxBackend(c.avx, c.avx512f, c.avx512vl);
        EXPECT_EQ(runs, c.runs) << c.avx << c.avx512f << c.avx512vl;
        // With no variable and no device, the choice depends on runs alone, which ties the feature
        // rule to the resource name it leads to.
        EXPECT_EQ(fi::internal::chooseBackendResource(nullptr, false, false, runs),
                  c.runs ? "/cpu/self/avx/blocked" : "/cpu/self/opt/blocked");
    }
#if defined(__x86_64__)
    __builtin_cpu_init();
    // The compiler's queries return nonzero integers for a supported feature; the && turns them
    // into one bool that compares with the function's result.
    EXPECT_EQ(fi::internal::processorRunsAvxBackend(),
              __builtin_cpu_supports("avx") && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl"));
#endif
}

TEST(CeedStartup, GuardsRefuseBeforeStartAndEnvironmentChoosesTheResource)
{
    // MFEM's default action on an error is to abort the process. Throwing instead lets
    // thrownMessage catch the error and hand back its text.
    mfem::set_error_action(mfem::MFEM_ERROR_THROW);
    // An earlier test in the same process may have left a backend running, and the guards below
    // can only refuse while none is.
    fi::finalize();
    ASSERT_FALSE(fi::isInitialized());
    auto mesh = test::cube(1, mfem::Element::HEXAHEDRON, false);
    mfem::H1_FECollection fec(1, 3);
    mfem::FiniteElementSpace fes(&mesh, &fec);
    mfem::Vector x(fes.GetVSize()), y1, y2;
    mfem::ParMesh pmesh(MPI_COMM_WORLD, mesh);
    mfem::ND_FECollection nd(1, 3);
    mfem::ParFiniteElementSpace edges(&pmesh, &nd);
    mfem::VectorConstantCoefficient load(mfem::Vector({1.0, 0.0, 0.0}));
    mfem::Array<int> all;
    mfem::IdentityOperator identity(edges.GetVSize());
    // The arguments in the table are small but well formed, so the missing backend is what stops a
    // call. The lambdas capture by reference, so all objects they use are declared before the
    // table.
    mfem::Vector diag;
    // Every entry point refuses before the backend starts, and none starts it.
    std::pair<char const*, std::function<void()>> const guarded[] = {
        {"assembleCeedForms", [&] { fi::assembleCeedForms(fes, TimeStamp{}, {}, x, y1, x, y2); }},
        {"assembleCeedLinearForms", [&] { fi::assembleCeedLinearForms(fes, TimeStamp{}, {}); }},
        {"buildHcurlOperator", [&] { fi::buildHcurlOperator(edges, TimeStamp{}, nullptr, nullptr, true); }},
        {"buildHcurlOperatorFromForms", [&] { fi::buildHcurlOperatorFromForms(edges, TimeStamp{}, {}); }},
        {"assembleHcurlOperator", [&] { fi::assembleHcurlOperator(identity, edges); }},
        {"assembleHcurlTrueDiagonal",
         [&] { fi::assembleHcurlTrueDiagonal(identity, *edges.Dof_TrueDof_Matrix(), diag); }},
        {"assembleCeedHcurlLoad", [&] { fi::assembleCeedHcurlLoad(edges, TimeStamp{}, load, all); }},
    };
    // The name in each row is also the name the message must contain, so a guard copied to another
    // function with the old name in its text fails here.
    for (auto const& [name, call] : guarded) {
        EXPECT_NE(test::thrownMessage(call).find(std::string("FastIntegrators::initialize must be called before ") +
                                                 name + "."),
                  std::string::npos)
            << name;
        EXPECT_FALSE(fi::isInitialized()) << name;
    }
    // The assertion names its source file relative to the source root, whatever the build's directory.
    auto const unstarted = test::thrownMessage([] { ceed::print(); });
    EXPECT_NE(unstarted.find("libCEED must be initialized before querying the active backend!"), std::string::npos);
    EXPECT_NE(unstarted.find("\n ... in file: Core/Weakforms/FastIntegrators/Ceed.cpp:"), std::string::npos)
        << unstarted;
    // The operator wrapper checks for a running libCEED in its constructor, so none can exist
    // before the start.
    EXPECT_NE(test::thrownMessage([] { ceed::CeedOp op(2, 2); }).find("CeedOp: libCEED must be initialized"),
              std::string::npos);

    // Refused by the registry (an unknown prefix, a stem longer than every backend's, too
    // short a stem), by a backend that is not compiled, and by a compiled backend's own start.
    for (char const* refused : {"/bogus", "/cpu/nonexistent", "/cpu/self/ref/serial/extra", "/", "help",
                                "/cpu/self/xsmm/blocked", "/gpu/cuda/gen", "/cpu/self/ref/ser"}) {
        // The guard lives for one pass of the loop, so each refused name is undone before the next
        // one is set.
        EnvGuard env(refused);
        auto const message = test::thrownMessage([] { fi::ensureInitialized(); });
        EXPECT_NE(message.find(std::string("Failed to initialize libCEED with resource ") + refused + "!"),
                  std::string::npos)
            << message;
        EXPECT_FALSE(fi::isInitialized());
        // A failed start must leave no context behind. Otherwise the next pass, or the valid start
        // after the loop, would find a half-started library.
        EXPECT_EQ(ceed::internal::numCeeds(), 0u);
    }
    {
        // This guard also covers the direct setenv below: its destructor writes back the state
        // from before the block, whatever was set in between.
        EnvGuard env("/cpu/self/ref/serial");
        fi::ensureInitialized();
        EXPECT_TRUE(fi::isInitialized());
        EXPECT_EQ(ceed::print(), "/cpu/self/ref/serial");
        // A started backend does not read the variable again.
        setenv("VORNEL_ASSEMBLY_BACKEND", "/cpu/self/opt/blocked", 1);
        fi::ensureInitialized();
        EXPECT_EQ(ceed::print(), "/cpu/self/ref/serial");
    }
    // A backend is running at this point, so the relative source path has to be refused even then.
    EXPECT_NE(test::thrownMessage([] { ceed::initialize("/cpu/self/ref/serial", "relative/qfunctions"); })
                  .find("must be an absolute path"),
              std::string::npos);
    fi::finalize();
    EXPECT_EQ(ceed::internal::numCeeds(), 0u);
    // A second finalize, with nothing left to stop, must do no harm; other tests rely on that when
    // they finalize first without asking whether a backend runs.
    fi::finalize();
}

// Kernel code is read from absolute roots only: the working directory, where a script runs,
// is never one, so a file placed there cannot take a kernel's place.
TEST(CeedStartup, TheWorkingDirectoryIsNoKernelSourceRoot)
{
    mfem::set_error_action(mfem::MFEM_ERROR_THROW);
    fi::finalize();
    // The list keeps growing for the whole process. Clearing it before the start limits the check
    // to the roots added by the two starts below.
    addedJitRoots().clear();
    {
        EnvGuard env("/cpu/self/ref/serial");
        fi::ensureInitialized();
    }
    ASSERT_TRUE(fi::isInitialized());
    // The second start goes through the lower-level interface with a null source root, so the list
    // covers both the root the library picks itself and the case where none is given.
    ceed::finalize();
    ceed::initialize("/cpu/self/ref/serial", nullptr);
    // Without a recorded call the loop below would pass without checking anything, for instance if
    // the library's calls did not reach the interposed function.
    ASSERT_FALSE(addedJitRoots().empty()) << "the calls were not seen";
    auto const here = std::filesystem::current_path();
    for (auto const& root : addedJitRoots())
    {
        EXPECT_TRUE(std::filesystem::path(root).is_absolute()) << root;
        // With an error code, equivalent returns false for a root that does not exist instead of
        // throwing. It compares the files themselves, so a link to the working directory, or
        // another spelling of it, is also found.
        std::error_code ec;
        EXPECT_FALSE(std::filesystem::equivalent(root, here, ec)) << root;
    }
    fi::finalize();
}

TEST(CeedStartup, TopologiesTranslateBothWays)
{
    mfem::set_error_action(mfem::MFEM_ERROR_THROW);
    // Going there and back gives the same geometry only if no two of the seven share one libCEED
    // topology. A point has no counterpart and is refused below.
    for (auto g : {mfem::Geometry::SEGMENT, mfem::Geometry::TRIANGLE, mfem::Geometry::SQUARE, mfem::Geometry::TETRAHEDRON,
                   mfem::Geometry::CUBE, mfem::Geometry::PRISM, mfem::Geometry::PYRAMID})
        EXPECT_EQ(ceed::getMfemTopology(ceed::getCeedTopology(g)), g);
    EXPECT_NE(test::thrownMessage([] { ceed::getCeedTopology(mfem::Geometry::POINT); })
                  .find("This type of element is not supported!"),
              std::string::npos);
}

TEST(CooToCsrMap, SortsSumsInCooOrderAndChecksItsInput)
{
    mfem::set_error_action(mfem::MFEM_ERROR_THROW);
    // Rows in decreasing order, unsorted columns, a repeated pair and an empty row (1).
    std::vector<int> const rows{2, 2, 0, 2, 0, 2};
    std::vector<int> const cols{3, 0, 1, 3, 1, 3};
    // Entries 2 and 4 fall on (0,1), entry 1 on (2,0), and entries 0, 3 and 5 on (2,3). That
    // leaves three nonzeros, and row 1 shows up as the repeated offset 1.
    auto const map = ceed::CooToCsrMap::build(3, 4, rows, cols);
    EXPECT_EQ(map.rowOffsets(), (std::vector<int>{0, 1, 1, 3}));
    EXPECT_EQ(map.columns(), (std::vector<int>{1, 0, 3}));
    std::vector<double> const vals{1e16, 2.0, 1.0, 1.0, -1.0, -1e16};
    auto const A = map.apply(vals);
    // The values 1.0 and -1.0 cancel, yet the entry stays in the pattern, because the pattern
    // comes from the indices and not from the values.
    EXPECT_EQ((*A)(0, 1), 0.0);
    EXPECT_EQ((*A)(2, 0), 2.0);
    // Summed in COO order: (1e16 + 1) - 1e16 = 0 in double precision.
    EXPECT_EQ((*A)(2, 3), (1e16 + 1.0) + -1e16);
    // The same map serves a second set of values, as when a form is assembled again on an
    // unchanged mesh. The row offsets have one entry more than the three rows, hence the 4.
    auto const B = map.apply(std::vector<double>{1, 2, 3, 4, 5, 6});
    EXPECT_EQ(std::vector<int>(B->GetI(), B->GetI() + 4), map.rowOffsets());
    EXPECT_EQ((*B)(2, 3), 1.0 + 4.0 + 6.0);

    auto const empty = ceed::CooToCsrMap::build(3, 2, {}, {});
    // Run starts hold one entry more than there are runs, so no entries at all still give the
    // single 0. The row offsets likewise keep four zeros for three rows.
    EXPECT_EQ(empty.runStarts(), std::vector<int>{0});
    EXPECT_EQ(empty.rowOffsets(), (std::vector<int>{0, 0, 0, 0}));
    auto const E = empty.apply({});
    EXPECT_EQ(E->Height(), 3);
    EXPECT_EQ(E->Width(), 2);
    EXPECT_EQ(E->NumNonZeroElems(), 0);
    EXPECT_TRUE(E->Finalized());

    struct Bad
    {
        std::vector<int> rows, cols;
        char const* message;
    };
    // For a 3 x 4 matrix the valid rows are 0 to 2 and the valid columns 0 to 3. The cases are
    // unequal lengths, row 3, row -1 and column 4.
    Bad const bad[] = {
        {{0, 1}, {0}, "CooToCsrMap::build: rows / cols length mismatch."},
        {{0, 3}, {0, 0}, "lies outside the 3 x 4 matrix"},
        {{0, -1}, {0, 0}, "lies outside"},
        {{0, 0}, {4, 0}, "lies outside"},
    };
    for (auto const& b : bad)
        EXPECT_NE(test::thrownMessage([&] { ceed::CooToCsrMap::build(3, 4, b.rows, b.cols); }).find(b.message),
                  std::string::npos);
    // The map was built from six entries; one value too few and one too many must both be refused,
    // since apply pairs values with entries by position.
    for (std::size_t n : {5u, 7u})
        EXPECT_NE(test::thrownMessage([&] { map.apply(std::vector<double>(n, 0.0)); })
                      .find("CooToCsrMap::apply: vals length != COO length"),
                  std::string::npos);
}

TEST(CeedCoefficientContext, LayoutOfMaterialsAndChecks)
{
    mfem::set_error_action(mfem::MFEM_ERROR_THROW);
    // With no material the context is two header words, for 0 attributes and 1 block, followed by
    // one 3 x 3 block holding 2.0 on its diagonal, at words 2, 6 and 10.
    auto const none = ceed::populateCoefficientContext(3, nullptr, false, 2.0);
    ASSERT_EQ(none.size(), 11u);
    EXPECT_EQ(none[0].first, 0);
    EXPECT_EQ(none[1].first, 1);
    for (int w = 2; w < 11; ++w) EXPECT_EQ(none[w].second, (w == 2 || w == 6 || w == 10) ? 2.0 : 0.0);

    auto material = fi::MaterialCoefficient::scalarPerAttribute({2.0, 0.5});
    material.attr_mat[1] = -1;
    // The words are the attribute count, one block index per attribute, the block count and the
    // blocks: 1 + 2 + 1 + 3 * 9 = 31. The blocks begin at words 4, 13 and 22, and the last one is
    // the zero block for attributes whose index is -1.
    auto const ctx = ceed::populateCoefficientContext(3, &material, false, 1.0);
    ASSERT_EQ(ctx.size(), 31u);
    EXPECT_EQ(ctx[0].first, 2);
    EXPECT_EQ(ctx[1].first, 0);
    EXPECT_EQ(ctx[2].first, 2); // no material: the zero block
    EXPECT_EQ(ctx[3].first, 3);
    EXPECT_EQ(ctx[4].second, 2.0);
    EXPECT_EQ(ctx[8].second, 2.0);
    EXPECT_EQ(ctx[5].second, 0.0);
    EXPECT_EQ(ctx[13].second, 0.5);
    for (int w = 22; w < 31; ++w) EXPECT_EQ(ctx[w].second, 0.0);

    fi::MaterialCoefficient full;
    full.attr_mat.SetSize(1);
    full.attr_mat[0] = 0;
    full.mat_coeff.SetSize(3, 3, 1);
    full.mat_coeff = 0.0;
    // One attribute makes a header of three words. Blocks are stored by columns, so entry (1,0)
    // lands at offset 1 of its block, and at offset 3 when the transpose is asked for.
    full.mat_coeff(1, 0, 0) = 7.0;
    EXPECT_EQ(ceed::populateCoefficientContext(3, &full, false, 1.0)[3 + 1].second, 7.0);
    EXPECT_EQ(ceed::populateCoefficientContext(3, &full, true, 1.0)[3 + 3].second, 7.0);

    auto const empty = fi::MaterialCoefficient::scalarPerAttribute({});
    EXPECT_NE(test::thrownMessage([&] { ceed::populateCoefficientContext(3, &empty, false, 1.0); })
                  .find("Empty attributes for MaterialCoefficient!"),
              std::string::npos);
    auto wrong = fi::MaterialCoefficient::scalarPerAttribute({1.0, 2.0, 3.0});
    // Three materials have the indices 0 to 2, so 3 is the first one out of range.
    wrong.attr_mat[2] = 3;
    EXPECT_NE(test::thrownMessage([&] { ceed::populateCoefficientContext(3, &wrong, false, 1.0); })
                  .find("Invalid attribute material property for MaterialCoefficient (3 vs. 3)!"),
              std::string::npos);
    fi::MaterialCoefficient twoByTwo;
    twoByTwo.attr_mat.SetSize(1);
    twoByTwo.attr_mat[0] = 0;
    twoByTwo.mat_coeff.SetSize(2, 2, 1);
    EXPECT_NE(test::thrownMessage([&] { ceed::populateCoefficientContext(3, &twoByTwo, false, 1.0); })
                  .find("Dimension mismatch for MaterialCoefficient and libCEED integrator!"),
              std::string::npos);
}

// Kernels of the two Newton-tangent forms, which no MFEM integrator mirrors, and elasticity,
// at one point with G = I and W = 1.

TEST(CeedBilinearKernels, TangentAndElasticityKernelsAtOnePoint)
{
    // The nine entries from index 2 on are the identity, so the expected results below follow from
    // the coefficient and the fields alone.
    double geom[11] = {1.0, 1.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    double const b[3] = {1.0, 2.0, 3.0};
    double const u = 4.0;
    double const grad_u[3] = {0.5, -1.0, 2.0};
    {
        // The outputs start at 9 so that a kernel which added to them, instead of overwriting
        // them, would give a wrong result.
        double grad_v[3] = {9, 9, 9};
        double const* in[] = {geom, b, &u};
        double* out[] = {grad_v};
        f_apply_h1gradvalue_vector_33(nullptr, 1, in, out);
        EXPECT_EQ(std::vector<double>(grad_v, grad_v + 3), (std::vector<double>{4.0, 8.0, 12.0}));
    }
    {
        double v = 9, grad_v[3] = {9, 9, 9};
        double const* in[] = {geom, b, &u, grad_u};
        double* out[] = {&v, grad_v};
        f_apply_h1gradvalue_sym_vector_33(nullptr, 1, in, out);
        // The value is half of b . grad u = 0.5 - 2 + 6 = 4.5, thus 2.25, and the gradient part is
        // half of u b, thus (2, 4, 6).
        EXPECT_DOUBLE_EQ(v, 0.5 * (0.5 - 2.0 + 6.0));
        EXPECT_EQ(std::vector<double>(grad_v, grad_v + 3), (std::vector<double>{2.0, 4.0, 6.0}));
    }
    // For the identity as displacement gradient the stress is lambda * trace + 2 mu on the
    // diagonal: 3 for lambda = 1 alone and 2 for mu = 1 alone. Lambda sits at index 0 and mu at
    // index 4; index 8 also holds a 7 and must not matter.
    for (auto [lambda, mu, expected] : {std::tuple{1.0, 0.0, 3.0}, std::tuple{0.0, 1.0, 2.0}}) {
        // Off-diagonal coefficient entries are not read.
        double coeff[9] = {lambda, 7, 7, 7, mu, 7, 7, 7, 7};
        double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, grad_v[9];
        double const* in[] = {geom, coeff, identity};
        double* out[] = {grad_v};
        f_apply_elasticity_33(nullptr, 1, in, out);
        for (int k = 0; k < 9; ++k) EXPECT_EQ(grad_v[k], (k % 4 == 0) ? expected : 0.0) << k;
    }
    // With zero points the kernel must not write at all, so a single double is enough as output.
    double untouched = 5.0;
    double const* in[] = {geom, b, &u};
    double* out[] = {&untouched};
    f_apply_h1gradvalue_vector_33(nullptr, 0, in, out);
    EXPECT_EQ(untouched, 5.0);
}

TEST(CeedBilinearKernels, SelectionByKindAndCoefficientRank)
{
    mfem::set_error_action(mfem::MFEM_ERROR_THROW);
    using K = CeedOperatorKind;
    using ceed::EvalMode;
    struct Chosen
    {
        K kind;
        int ncomp;
        char const* source;
        std::uint32_t trial, test;
    };
    // The coefficient's component count picks the kernel: 1 a scalar, 3 a vector, 9 a matrix. Mass
    // and Diffusion share their kernels and differ only in the evaluation modes, while the tangent
    // takes the trial value and tests with the gradient, which makes it unsymmetric.
    Chosen const chosen[] = {
        {K::CurlCurl, 9, "qfunctions/33/hdiv_matrix_33_qf.h:f_apply_hdiv_matrix_33", EvalMode::Curl, EvalMode::Curl},
        {K::CurlCurl, 1, "qfunctions/33/hdiv_scalar_33_qf.h:f_apply_hdiv_scalar_33", EvalMode::Curl, EvalMode::Curl},
        {K::Mass, 9, "qfunctions/33/hcurl_matrix_33_qf.h:f_apply_hcurl_matrix_33", EvalMode::Interp, EvalMode::Interp},
        {K::Mass, 1, "qfunctions/33/hcurl_scalar_33_qf.h:f_apply_hcurl_scalar_33", EvalMode::Interp, EvalMode::Interp},
        {K::Diffusion, 9, "qfunctions/33/hcurl_matrix_33_qf.h:f_apply_hcurl_matrix_33", EvalMode::Grad, EvalMode::Grad},
        {K::Diffusion, 1, "qfunctions/33/hcurl_scalar_33_qf.h:f_apply_hcurl_scalar_33", EvalMode::Grad, EvalMode::Grad},
        {K::H1Mass, 1, "qfunctions/33/h1mass_scalar_33_qf.h:f_apply_h1mass_scalar_33", EvalMode::Interp,
         EvalMode::Interp},
        {K::DiffusionNewtonTangent, 3,
         "qfunctions/33/h1gradvalue_vector_33_qf.h:f_apply_h1gradvalue_vector_33", EvalMode::Interp, EvalMode::Grad},
        {K::DiffusionNewtonTangentSymmetric, 3,
         "qfunctions/33/h1gradvalue_sym_vector_33_qf.h:f_apply_h1gradvalue_sym_vector_33",
         EvalMode::Interp | EvalMode::Grad, EvalMode::Interp | EvalMode::Grad},
        {K::Elasticity, 9, "qfunctions/33/elasticity_33_qf.h:f_apply_elasticity_33", EvalMode::Grad, EvalMode::Grad},
    };
    for (auto const& c : chosen) {
        auto const info = fi::internal::qfunctionFor(c.kind, c.ncomp);
        EXPECT_EQ(info.source, c.source);
        EXPECT_NE(info.qfunction, nullptr) << c.source;
        EXPECT_EQ(info.trial_ops, c.trial) << c.source;
        EXPECT_EQ(info.test_ops, c.test) << c.source;
        EXPECT_FALSE(info.use_qdata) << c.source;
    }
    // Each kind here supports one component count only, and another must be refused rather than
    // read by a kernel that expects a different layout.
    std::tuple<K, int, char const*> const refused[] = {
        {K::H1Mass, 3, "H1Mass CEED assembly requires a scalar coefficient."},
        {K::H1Mass, 9, "H1Mass CEED assembly requires a scalar coefficient."},
        {K::DiffusionNewtonTangent, 1, "DiffusionNewtonTangent CEED assembly requires a vector coefficient."},
        {K::DiffusionNewtonTangentSymmetric, 9,
         "DiffusionNewtonTangentSymmetric CEED assembly requires a vector coefficient."},
        {K::Elasticity, 1, "Elasticity CEED assembly requires the (λ,μ) matrix-coefficient slot."},
        {K::Elasticity, 3, "Elasticity CEED assembly requires the (λ,μ) matrix-coefficient slot."},
    };
    for (auto const& [kind, ncomp, message] : refused)
        EXPECT_NE(test::thrownMessage([&] { fi::internal::qfunctionFor(kind, ncomp); }).find(message),
                  std::string::npos)
            << message;
}

TEST(CeedKernelSources, EveryKernelShipsBesideTheLibrary)
{
    // Backends that compile kernels at run time read them from here, never from the
    // working directory.
    auto const root = fi::internal::kernelSourceRoot();
    ASSERT_FALSE(root.empty());
    EXPECT_TRUE(std::filesystem::path(root).is_absolute());
    for (std::string const location :
         {"qfunctions/21/geom_21_qf.h:f_build_geom_factor_21", "qfunctions/22/geom_22_qf.h:f_build_geom_factor_22",
          "qfunctions/31/geom_31_qf.h:f_build_geom_factor_31", "qfunctions/32/geom_32_qf.h:f_build_geom_factor_32",
          "qfunctions/33/geom_33_qf.h:f_build_geom_factor_33",
          "qfunctions/33/hdiv_matrix_33_qf.h:f_apply_hdiv_matrix_33",
          "qfunctions/33/hdiv_scalar_33_qf.h:f_apply_hdiv_scalar_33",
          "qfunctions/33/hcurl_matrix_33_qf.h:f_apply_hcurl_matrix_33",
          "qfunctions/33/hcurl_scalar_33_qf.h:f_apply_hcurl_scalar_33",
          "qfunctions/33/h1mass_scalar_33_qf.h:f_apply_h1mass_scalar_33",
          "qfunctions/33/h1gradvalue_vector_33_qf.h:f_apply_h1gradvalue_vector_33",
          "qfunctions/33/h1gradvalue_sym_vector_33_qf.h:f_apply_h1gradvalue_sym_vector_33",
          "qfunctions/33/elasticity_33_qf.h:f_apply_elasticity_33"}) {
        // The part before the colon is the path under the root, and the part after it is the
        // function name looked up in the file.
        auto const colon = location.find(':');
        std::ifstream file(std::filesystem::path(root) / location.substr(0, colon));
        ASSERT_TRUE(file.good()) << location;
        // The extra parentheses around the first argument are needed: without them this line would
        // declare a function named text.
        std::string const text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        // Looking for the macro together with the name shows that the file defines the kernel, not
        // merely that it mentions it.
        EXPECT_NE(text.find("CEED_QFUNCTION(" + location.substr(colon + 1) + ")"), std::string::npos) << location;
    }
}
