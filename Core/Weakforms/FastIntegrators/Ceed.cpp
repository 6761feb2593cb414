/*
 * Owns the process-wide list of libCEED contexts and bridges MFEM's vectors and geometries to
 * libCEED's. initialize() checks the resource before CeedInit sees it, stores the context in slot
 * 0, switches it to stored errors and registers the kernel source roots. print() reads that slot,
 * so it must come after initialize(), while finalize() destroys the contexts and empties the list.
 * Failing calls mostly go through VORNEL_CEED_CALL, which aborts with the text errorMessage()
 * fetches from the context.
 */
#include "Core/Weakforms/FastIntegrators/Ceed.hpp"

#include "Core/Weakforms/FastIntegrators/CeedCompat.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include <general/device.hpp>
#include <linalg/vector.hpp>

namespace vornel::Core::WeakForms::FastIntegrators::ceed {

namespace internal {

std::vector<Ceed>& getCeedObjects()
{
    // Constructed on first use and returned by reference, so initialize() and finalize() change
    // the same list that numCeeds() counts.
    static std::vector<Ceed> ceeds;
    return ceeds;
}

std::size_t numCeeds() { return getCeedObjects().size(); }

std::string errorMessage(Ceed ceed)
{
    if (ceed == nullptr) return "libCEED encountered a fatal error!";
    char const* message = nullptr;
    if (CeedGetErrorMessage(ceed, &message) != CEED_ERROR_SUCCESS || message == nullptr)
        return "libCEED encountered a fatal error!";
    // The text is copied first because the reset hands the message back to libCEED, after which
    // the pointer must not be read.
    std::string text(message);
    CeedResetErrorMessage(ceed, &message);
    return text;
}

std::string directoryBesideLibrary(void const* address, int levelsUp, char const* relative, char const* probe)
{
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    std::error_code ec;
    // Symbolic links are resolved before climbing, so the search starts at the real library. With
    // levelsUp 1 and relative "include", a library /opt/a/lib/libceed.so gives /opt/a/include.
    auto dir = std::filesystem::canonical(info.dli_fname, ec).parent_path();
    if (ec) return {};
    for (int i = 0; i < levelsUp; ++i) dir = dir.parent_path();
    dir /= relative;
    if (std::filesystem::status(dir / probe, ec).type() != std::filesystem::file_type::directory) return {};
    return dir.string();
}

bool resourceRegistered(std::string const& resource) { return compat::resourceResolves(resource); }

} // namespace internal

void initialize(char const* resource, char const* jitRoot)
{
    // A relative root would let the working directory supply kernel code.
    MFEM_VERIFY(jitRoot == nullptr || std::filesystem::path(jitRoot).is_absolute(),
                "libCEED kernel source root \"" << jitRoot << "\" must be an absolute path!");
    auto& ceeds = internal::getCeedObjects();
    ceeds.resize(1, nullptr);
    std::string const name = resource ? resource : "";
    // A refused resource would abort the process inside CeedInit; with the store handler
    // a backend that is registered but not compiled returns its error instead.
    setenv("CEED_ERROR_HANDLER", "store", 0);
    Ceed ceed = nullptr;
    // CeedInit runs only for a resource that resolves; otherwise the short cut yields an error
    // code and ceed stays null.
    int const ierr = internal::resourceRegistered(name) ? CeedInit(name.c_str(), &ceed) : CEED_ERROR_UNSUPPORTED;
    if (ierr != CEED_ERROR_SUCCESS && ceed != nullptr) CeedDestroy(&ceed);
    // Emptied before the check below fails, so where MFEM errors throw instead of aborting,
    // numCeeds() is 0 and no null context remains in slot 0.
    if (ierr != CEED_ERROR_SUCCESS) ceeds.clear();
    MFEM_VERIFY(!ierr, "Failed to initialize libCEED with resource " << name << "!");
    ceeds[0] = ceed;
    // The environment variable set above does not overwrite an existing value, so the store
    // handler is also set on the context itself. Errors then come back as codes, with a message
    // errorMessage() can read.
    VORNEL_CEED_CALL(ceed, CeedSetErrorHandler(ceed, CeedErrorStore));
    if (jitRoot != nullptr) VORNEL_CEED_CALL(ceed, CeedAddJitSourceRoot(ceed, jitRoot));
    // libCEED's own kernel headers, beside the library that defines CeedInit.
    auto const include =
        internal::directoryBesideLibrary(reinterpret_cast<void const*>(&CeedInit), 1, "include", "ceed/jit-source");
    if (!include.empty())
        VORNEL_CEED_CALL(ceed, CeedAddJitSourceRoot(ceed, include.c_str()));
}

void finalize()
{
    auto& ceeds = internal::getCeedObjects();
    for (auto& ceed : ceeds) {
        // libCEED contexts are reference counted: this drops the list's reference, and objects
        // still holding the context keep it alive.
        int const ierr = CeedDestroy(&ceed);
        MFEM_VERIFY(!ierr, "Failed to finalize libCEED!");
    }
    ceeds.clear();
}

std::string print()
{
    MFEM_VERIFY(!internal::getCeedObjects().empty(), "libCEED must be initialized before querying the active backend!");
    Ceed ceed = internal::getCeedObjects()[0];
    char const* resource = nullptr;
    VORNEL_CEED_CALL(ceed, CeedGetResource(ceed, &resource));
    return resource;
}

// Wraps the data of v without copying, so v must outlive the use of *cv and keep its allocation.
// With create a new libCEED vector is made; without it an existing one is pointed at v, which
// needs an array borrowed earlier in the same memory type.
void initCeedVector(mfem::Vector const& v, Ceed ceed, CeedVector* cv, bool create)
{
    CeedMemType mem{};
    VORNEL_CEED_CALL(ceed, CeedGetPreferredMemType(ceed, &mem));
    // A device backend of libCEED can be paired with an MFEM that runs on the host, where v has no
    // device pointer to give.
    if (mem == CEED_MEM_DEVICE && !mfem::Device::Allows(mfem::Backend::DEVICE_MASK)) mem = CEED_MEM_HOST;
    // Read() leaves MFEM's validity flags as for unchanged data, so the cast serves libCEED's
    // signature only and nothing may write through *cv.
    auto* data = const_cast<double*>(v.Read(mem == CEED_MEM_DEVICE));
    if (create)
        VORNEL_CEED_CALL(ceed, CeedVectorCreate(ceed, v.Size(), cv));
    else
        VORNEL_CEED_CALL(ceed, CeedVectorTakeArray(*cv, mem, nullptr));
    VORNEL_CEED_CALL(ceed, CeedVectorSetArray(*cv, mem, CEED_USE_POINTER, data));
}

CeedElemTopology getCeedTopology(mfem::Geometry::Type geometry)
{
    switch (geometry) {
    case mfem::Geometry::SEGMENT: return CEED_TOPOLOGY_LINE;
    case mfem::Geometry::TRIANGLE: return CEED_TOPOLOGY_TRIANGLE;
    case mfem::Geometry::SQUARE: return CEED_TOPOLOGY_QUAD;
    case mfem::Geometry::TETRAHEDRON: return CEED_TOPOLOGY_TET;
    case mfem::Geometry::CUBE: return CEED_TOPOLOGY_HEX;
    case mfem::Geometry::PRISM: return CEED_TOPOLOGY_PRISM;
    case mfem::Geometry::PYRAMID: return CEED_TOPOLOGY_PYRAMID;
    default: MFEM_ABORT("This type of element is not supported!");
    }
    return CEED_TOPOLOGY_LINE;
}

// Inverse of getCeedTopology() over the same seven shapes; anything else, such as a point, aborts
// in both directions.
mfem::Geometry::Type getMfemTopology(CeedElemTopology topology)
{
    switch (topology) {
    case CEED_TOPOLOGY_LINE: return mfem::Geometry::SEGMENT;
    case CEED_TOPOLOGY_TRIANGLE: return mfem::Geometry::TRIANGLE;
    case CEED_TOPOLOGY_QUAD: return mfem::Geometry::SQUARE;
    case CEED_TOPOLOGY_TET: return mfem::Geometry::TETRAHEDRON;
    case CEED_TOPOLOGY_HEX: return mfem::Geometry::CUBE;
    case CEED_TOPOLOGY_PRISM: return mfem::Geometry::PRISM;
    case CEED_TOPOLOGY_PYRAMID: return mfem::Geometry::PYRAMID;
    default: MFEM_ABORT("This type of element is not supported!");
    }
    return mfem::Geometry::INVALID;
}

} // namespace vornel::Core::WeakForms::FastIntegrators::ceed
