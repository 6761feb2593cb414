#pragma once
// Both sides of every interior face of a one-component discontinuous space, in the layout of
// the library's lexicographic double-valued face restriction (face dofs, 2 sides, faces), for
// several vectors at once. The library's parallel restriction exchanges the neighbour values
// of the faces the partition cuts on every call, one exchange per vector and per form; here
// one exchange carries the values of all the vectors an evaluation needs. The restriction is
// traced once with numbers that name each value's process and dof, so a gather reads every
// face value from the local vector or from the values received. A face between refinement
// levels interpolates its coarse side after that gather, with the library's own interpolation.
#include <general/array.hpp>
#include <linalg/vector.hpp>

#include <mpi.h>

#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace mfem {
class NCL2FaceRestriction;
}

namespace vornel::Core::WeakForms {

class InteriorFaceTraces
{
  public:
    // Collective over the space's mesh.
    explicit InteriorFaceTraces(mfem::ParFiniteElementSpace& space);
    ~InteriorFaceTraces();
    InteriorFaceTraces(InteriorFaceTraces const&) = delete;
    InteriorFaceTraces& operator=(InteriorFaceTraces const&) = delete;

    // Entries of one vector's face values.
    int size() const { return gather_.Size(); }
    int faceDofs() const { return face_dofs_; }

    // Posts the exchange of what the neighbours need from the vectors, in this order; every
    // process posts the same number of vectors. The vectors must stay unchanged until finish().
    void begin(std::vector<double const*> const& vectors) const;
    // Awaits the exchange; without one in flight it returns at once.
    void finish() const;
    // Lets MPI move the exchange on without waiting for it: a message above the eager limit
    // travels only while its processes are inside MPI, so the work between begin() and
    // finish() calls this now and then for the values to arrive meanwhile.
    void progress() const;
    // The face values of vector k of the last exchange, read from x (that same vector).
    void gather(int k, double const* x, double* faces) const;
    // y += the local sides of the face values: a cut face's other side is its owner's to add.
    void addTranspose(double const* faces, double* y) const;
    // The local dof of face value j, or -1 where it is a neighbour's. Between refinement
    // levels the coarse side's values are interpolated from several dofs: see nonconforming().
    int localDof(int j) const { return gather_[j] >= 0 ? gather_[j] : -1; }
    // Whether a face's coarse side is interpolated: its values are then no single dof's.
    bool nonconforming() const { return nonconforming_ != nullptr; }

  private:
    struct Neighbour
    {
        int rank = 0;
        int receiveOffset = 0, receiveCount = 0; // in dofs, per vector
        int sendOffset = 0;
        std::vector<int> sendDofs;
    };
    static constexpr int tag = 4818;

    // Duplicated where every process constructs the traces, so that a message of another
    // operator or of the library on the mesh's communicator cannot match these receives.
    class OwnCommunicator
    {
      public:
        explicit OwnCommunicator(MPI_Comm parent);
        OwnCommunicator(OwnCommunicator const&) = delete;
        OwnCommunicator& operator=(OwnCommunicator const&) = delete;
        ~OwnCommunicator();
        operator MPI_Comm() const { return comm_; }

      private:
        MPI_Comm comm_ = MPI_COMM_NULL;
    };

    OwnCommunicator comm_;
    int face_dofs_ = 0;
    // A local dof, or -1 - (the position among all received dofs) for a neighbour's value.
    mfem::Array<int> gather_;
    std::vector<Neighbour> neighbours_;
    int received_ = 0, sent_ = 0;
    mutable int vectors_ = 0;
    mutable std::vector<double> send_, receive_;
    mutable std::vector<MPI_Request> requests_;
    // The library's restriction where it interpolates coarse face sides: the gather and its
    // transpose apply its interpolation, so the values are the library's own.
    mfem::NCL2FaceRestriction const* nonconforming_ = nullptr;
    mutable mfem::Vector transposed_;
};

} // namespace vornel::Core::WeakForms
