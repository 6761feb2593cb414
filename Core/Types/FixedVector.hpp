#pragma once
// A real 3-vector whose numbers live inside the object. It is also a finite-element library
// vector viewing that storage, so the library's routines work on it in place and creating
// or copying one never allocates.
#include "Core/Serialization/Admitted.hpp"
#include "Core/Serialization/Properties.hpp"

#include <linalg/vector.hpp>

#include <iosfwd>

namespace vornel {

class FixedVector : public mfem::Vector, public SerializationTrait
{
  public:
    // What a script may give; the library's own arithmetic is not checked, so the checks are
    // made where a script's numbers enter (the bindings, the classes that take a vector).
    static constexpr auto Admits =
        admits(Range::finite("x"), Range::finite("y"), Range::finite("z"), Range::finite("iterable"));
    FixedVector() : mfem::Vector(storage_, 3) {}
    FixedVector(double x, double y, double z) : mfem::Vector(storage_, 3), storage_{x, y, z} {}
    FixedVector(FixedVector const& other)
        : mfem::Vector(storage_, 3), storage_{other.storage_[0], other.storage_[1], other.storage_[2]}
    {
    }

    FixedVector& operator=(FixedVector const& other)
    {
        storage_[0] = other.storage_[0];
        storage_[1] = other.storage_[1];
        storage_[2] = other.storage_[2];
        return *this;
    }

    // The base's vector assignments could resize or steal the storage; only the fill is kept.
    FixedVector& operator=(double value)
    {
        storage_[0] = storage_[1] = storage_[2] = value;
        return *this;
    }

    ~FixedVector() override = default;

    void load(Properties const& properties) override;
    void save(Properties& properties) const override;

    static FixedVector const Null;
    static FixedVector const X;
    static FixedVector const Y;
    static FixedVector const Z;

  private:
    double storage_[3] = {0.0, 0.0, 0.0};
};

// Defined inline so that they are ready before the static initialisers of any file that
// includes this header.
inline FixedVector const FixedVector::Null{0.0, 0.0, 0.0};
inline FixedVector const FixedVector::X{1.0, 0.0, 0.0};
inline FixedVector const FixedVector::Y{0.0, 1.0, 0.0};
inline FixedVector const FixedVector::Z{0.0, 0.0, 1.0};

// "[x, y, z]", each number in its shortest round-trip form.
std::ostream& operator<<(std::ostream& os, FixedVector const& vector);

} // namespace vornel
