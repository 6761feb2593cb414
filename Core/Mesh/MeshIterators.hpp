#pragma once
// Walks over the local part of the mesh: the elements of a volume marker, and the face
// pairs of a matching interface. Neither communicates.
#include "Core/Mesh/FaceKey.hpp"
#include "Core/Types/RigidTransform.hpp"

#include <iterator>
#include <utility>
#include <vector>

#include "Core/MFEM/Forward.hpp"

namespace vornel {

class Marker;

// The local elements whose attribute a volume marker contains, in ascending order.
class MeshIteratorCell
{
  public:
    MeshIteratorCell(mfem::ParMesh& mesh, Marker const& marker);

    class Iterator
    {
      public:
        using value_type = int;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;

        Iterator() = default;
        Iterator(MeshIteratorCell const* owner, int element) : owner_(owner), element_(element) {}
        int operator*() const { return element_; }
        Iterator& operator++();
        Iterator operator++(int)
        {
            Iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(Iterator const& other) const { return element_ == other.element_; }

      private:
        MeshIteratorCell const* owner_ = nullptr;
        int element_ = 0;
    };

    Iterator begin() const;
    Iterator end() const;

  private:
    int firstFrom(int element) const;

    mfem::ParMesh& mesh_;
    Marker const& marker_;
};

// The (first, second) cells of the local interior faces, in face-index order: only faces
// whose two cells are both on this process; boundary faces and faces shared with another
// process are left out.
class MeshIteratorIFaceCell
{
  public:
    explicit MeshIteratorIFaceCell(mfem::ParMesh& mesh) : mesh_(mesh) {}

    class Iterator
    {
      public:
        using value_type = std::pair<int, int>;
        using difference_type = std::ptrdiff_t;
        using iterator_category = std::forward_iterator_tag;

        Iterator() = default;
        Iterator(MeshIteratorIFaceCell const* owner, int face);
        value_type operator*() const { return cells_; }
        int face() const { return face_; }
        Iterator& operator++();
        Iterator operator++(int)
        {
            Iterator before = *this;
            ++*this;
            return before;
        }
        bool operator==(Iterator const& other) const { return face_ == other.face_; }

      private:
        void settle();

        MeshIteratorIFaceCell const* owner_ = nullptr;
        int face_ = 0;
        value_type cells_{-1, -1};
    };

    Iterator begin() const { return {this, 0}; }
    Iterator end() const;

  private:
    mfem::ParMesh& mesh_;
};

// (side-0, side-1) local boundary-element pairs of a matching interface, ascending in the
// side-0 index; `transform` carries side-1 positions onto side 0.
class MeshIteratorMatchingInterface
{
  public:
    using Transform = Types::RigidTransform;
    using Pairs = std::vector<std::pair<int, int>>;

    MeshIteratorMatchingInterface(mfem::Mesh const& mesh, Marker const& marker0, Marker const& marker1,
                                  Transform const& transform);

    Pairs::const_iterator begin() const { return pairs_.begin(); }
    Pairs::const_iterator end() const { return pairs_.end(); }
    std::size_t size() const { return pairs_.size(); }

  private:
    Pairs pairs_;
};

// The key under which the pairing files boundary element `boundaryElement` once its
// vertices are moved by `transform`: the pairing always passes the grid step 1e-5.
FaceKey make_face_key(mfem::Mesh const& mesh, int boundaryElement, double tolerance,
                      MeshIteratorMatchingInterface::Transform const& transform);

} // namespace vornel
