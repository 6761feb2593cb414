#pragma once
// The matrices of all coils of the coil model from unit-current solves of the magnetic
// model's own system, on a private copy of its forms: the inductance matrix from the
// time-domain model and the complex impedance matrix from the time-harmonic model. Row i
// belongs to the coil that carries one ampere, column j to the coil it is measured in.
// Neither changes the magnetic model's solution; both are collective.
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation/ReportTrait.hpp"

#include <string>

namespace vornel::Electromagnetics::ExcitationCoil {

class MagneticInductanceReport : public ReportTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.MagneticInductanceReport")
    explicit MagneticInductanceReport(std::string name) : name_(std::move(name)) {}
    explicit MagneticInductanceReport(Properties const& properties);

    std::string_view getName() const override { return name_; }
    // L(i, j): the flux linkage of coil j with one ampere in coil i, in henry.
    Value evaluate() const override;
    void load(Properties const&) override {}
    void save(Properties& properties) const override;
    // The most conjugate-gradient iterations one coil's solve took in the last evaluation.
    int getLastIterations() const { return last_iterations_; }

  private:
    std::string name_;
    mutable int last_iterations_ = 0;
};

class MagneticImpedanceReport : public ReportTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("electromagnetic.MagneticImpedanceReport")
    explicit MagneticImpedanceReport(std::string name) : name_(std::move(name)) {}
    explicit MagneticImpedanceReport(Properties const& properties);

    std::string_view getName() const override { return name_; }
    // Z(i, j) = j omega times the flux linkage of coil j with one ampere in coil i, plus the
    // series resistance of coil i's excitation on the diagonal, in ohm.
    Value evaluate() const override;
    void load(Properties const&) override {}
    void save(Properties& properties) const override;

  private:
    std::string name_;
};

} // namespace vornel::Electromagnetics::ExcitationCoil
