#pragma once
// Test doubles shared by the model-framework and simulation tests: models under the
// reserved keys of the priority table, a call journal, and a small mesh file.
#include "Core/Coefficients/CoefficientFunctionManager.hpp"
#include "Core/Models/CouplingRegistry.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Models/ModelTrait.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation/Managers.hpp"
#include "Core/Support/SolveOutcome.hpp"
#include "Core/Types/Value.hpp"

#include "TestUtils.hpp"

#include <mfem.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace vornel::test {

// A runner counter's engine read at an arbitrary point: its value is the same everywhere.
inline double evaluate(std::shared_ptr<mfem::Coefficient const> const& engine)
{
    mfem::IsoparametricTransformation T;
    mfem::IntegrationPoint ip;
    return const_cast<mfem::Coefficient&>(*engine).Eval(T, ip);
}

// Keys of the table rows that no real model bears, so test doubles can hold them.
inline constexpr std::string_view fakeKeys[] = {"flow.PassiveScalarModel", "flow.NavierStokesModel",
                                                 "AddOns.ParticleInCellModel"};

// What the doubles were asked to do, in order.
inline std::vector<std::string>& journal()
{
    static std::vector<std::string> entries;
    return entries;
}

template <int Slot>
class FakeModel : public ModelTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY(fakeKeys[Slot])

    explicit FakeModel(std::string tag = "") : tag_(std::move(tag)) {}
    explicit FakeModel(Properties const& properties) : SerializableObject(properties)
    {
        properties.load(tag_, "Tag");
    }

    std::string_view getName() const override { return key.empty() ? fakeKeys[Slot] : key; }
    std::string_view getModelName() const override { return displayName.empty() ? getName() : displayName; }
    bool showResidual() const override { return shown; }

    void registerCoefficientFunctions(CoefficientFunctionManager&) override { note("functions"); }
    void provideCouplings(Coupling::CouplingRegistry& registry) const override
    {
        if (couplings) couplings(registry, *this);
    }
    bool initialize(Domain const&) override
    {
        note("initialize");
        return ready ? ready() : true;
    }
    bool initializeSolution() override
    {
        note("initializeSolution");
        std::this_thread::sleep_for(startTime);
        return rebuildForms;
    }
    void updateTimeStep(double time, double previous) override
    {
        note(std::format("updateTimeStep({},{})", time, previous));
    }
    void finalizeTimeStep(double time) override { note(std::format("finalizeTimeStep({})", time)); }
    std::optional<double> solve() override
    {
        note("solve");
        std::this_thread::sleep_for(solveTime);
        if (solveFails) SolveOutcome::noteFailure();
        return residual;
    }
    bool solutionIsFinite() const override { return finite; }
    void reset() override { note("reset"); }
    void registerForms(ModelManager const&, bool rebuild) override
    {
        note(rebuild ? "registerForms(rebuild)" : "registerForms");
    }
    void clearForms() override { note("clearForms"); }
    void meshChange(MeshChangeEvent event, MeshChangeContext const&) override
    {
        note(std::format("meshChange({})", static_cast<int>(event)));
    }
    Validation validate(ValidationContext const&) const override { return issues; }
    bool isNonlinear() const override { return nonlinear; }
    std::vector<std::string> laggedProviders() const override { return lagged; }

    void save(Properties& properties) const override
    {
        saveClassName(properties);
        properties.save("Tag", tag_);
        if (!text.empty())
            properties.getJson()["Source"] = {{"ClassName", "CffExpressionScalar"}, {"Expression", text}};
    }

    void note(std::string const& what) const { journal().push_back(tag_ + ":" + what); }

    std::string tag_;
    // Another row of the priority table, for tests that need more models than reserved
    // keys; such a model cannot be restored from a file.
    std::string_view key;
    std::string_view displayName;
    bool shown = true;
    bool rebuildForms = false;
    std::optional<double> residual = 1e-3;
    // How long the start solution and each solve take.
    std::chrono::milliseconds startTime{0};
    std::chrono::milliseconds solveTime{0};
    bool nonlinear = false;
    bool finite = true;      // what solutionIsFinite says
    bool solveFails = false; // each solve notes that its solver did not converge
    std::vector<std::string> lagged;
    // A formula text its record holds, as a model's condition saves one.
    std::string text;
    std::function<bool()> ready;
    std::function<void(Coupling::CouplingRegistry&, ModelTrait const&)> couplings;
    Validation issues;
};

using ModelA = FakeModel<0>; // priority 4
using ModelB = FakeModel<1>; // priority 12
using ModelC = FakeModel<2>; // priority 15

// A monitor that records the cycle values it was evaluated at.
class SampleMonitor : public MonitorTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("test.SampleMonitor")

    explicit SampleMonitor(std::string name) : name_(std::move(name)) {}
    explicit SampleMonitor(Properties const& properties) : SerializableObject(properties)
    {
        load(properties);
    }
    std::string_view getName() const override { return name_; }
    void evaluate(double time) const override { samples.push_back(time); }
    void load(Properties const& properties) override
    {
        properties.load(name_, "Name");
        loadEvents(properties);
    }
    void save(Properties& properties) const override
    {
        saveClassName(properties);
        properties.save("Name", name_);
        saveEvents(properties);
    }

    mutable std::vector<double> samples;

  private:
    void clearSamples() override { samples.clear(); }

    std::string name_;
};

class ConstantReport : public ReportTrait, public SerializableObject
{
  public:
    VORNEL_CLASS_KEY("test.ConstantReport")

    ConstantReport(std::string name, double value)
        : name_(std::move(name)), value_(value)
    {
    }
    explicit ConstantReport(Properties const& properties) : SerializableObject(properties)
    {
        load(properties);
    }
    std::string_view getName() const override { return name_; }
    Value evaluate() const override { return Value(value_); }
    void load(Properties const& properties) override
    {
        properties.load(name_, "Name");
        properties.load(value_, "Value");
    }
    void save(Properties& properties) const override
    {
        saveClassName(properties);
        properties.save("Name", name_);
        properties.save("Value", value_);
    }

  private:
    std::string name_;
    double value_ = 0.0;
};

// A 2x2x2 hexahedral cube written once per process count; returns its path.
std::string cubeMeshPath();

} // namespace vornel::test
