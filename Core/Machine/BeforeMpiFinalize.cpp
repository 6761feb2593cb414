/*
 * Holders put the address of their release function into one process-wide set, and an attribute on
 * MPI_COMM_SELF makes MPI call back as it finalises. The callback empties the set under the lock,
 * then runs what it took. A holder made before MPI starts is registered too, but the callback is
 * attached only when a holder is constructed while MPI runs.
 */
#include "Core/Machine/BeforeMpiFinalize.hpp"

#include <mpi.h>

#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace vornel {

namespace {

struct Registry
{
    std::mutex mutex;
    std::set<std::function<void()>*> releases;
    bool attached = false;
};

Registry& registry()
{
    static Registry instance;
    return instance;
}

// MPI deletes the attributes of MPI_COMM_SELF first thing in MPI_Finalize.
int releaseAll(MPI_Comm, int, void*, void*)
{
    auto& r = registry();
    std::vector<std::function<void()>*> pending;
    {
        std::lock_guard lock(r.mutex);
        pending.assign(r.releases.begin(), r.releases.end());
        r.releases.clear();
        r.attached = false;
    }
    // The mutex is not recursive, so a release that makes or destroys a holder would deadlock if
    // the lock were still held.
    for (auto* release : pending) (*release)();
    return MPI_SUCCESS;
}

// Once per MPI lifetime, while MPI runs.
void attach(Registry& r)
{
    if (r.attached) return;
    int initialized = 0, finalized = 0;
    MPI_Initialized(&initialized);
    MPI_Finalized(&finalized);
    if (!initialized || finalized) return;
    int key = MPI_KEYVAL_INVALID;
    if (MPI_Comm_create_keyval(MPI_COMM_NULL_COPY_FN, releaseAll, &key, nullptr) != MPI_SUCCESS) return;
    if (MPI_Comm_set_attr(MPI_COMM_SELF, key, nullptr) != MPI_SUCCESS) return;
    r.attached = true;
}

} // namespace

BeforeMpiFinalize::BeforeMpiFinalize(std::function<void()> release) : release_(std::move(release))
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    attach(r);
    r.releases.insert(&release_);
}

BeforeMpiFinalize::~BeforeMpiFinalize()
{
    auto& r = registry();
    std::lock_guard lock(r.mutex);
    r.releases.erase(&release_);
}

} // namespace vornel
