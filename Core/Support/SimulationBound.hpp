#pragma once
// Which simulation an object was given to. An object keeps what it made in its simulation
// (spaces and forms on that mesh, event subscriptions, run counters, attribute names
// resolved against that mesh), none of which a later simulation can use: giving it to one
// is refused, naming the object. Nor can the object itself reach a later simulation: what
// it would read or change there is another simulation's.
#include <cstdint>
#include <string>
#include <string_view>

namespace vornel {

class SimulationBound
{
  public:
    SimulationBound() = default;
    // A copy is a new object, given to no simulation yet.
    SimulationBound(SimulationBound const&) {}
    SimulationBound& operator=(SimulationBound const&) { return *this; }
    virtual ~SimulationBound() = default;

    // Ties the object to the live simulation; raises a std::runtime_error naming `what`
    // ("Model 'Temperature'") when an earlier simulation has it. Without a live simulation
    // nothing is tied.
    void bindToSimulation(std::string_view what) const;
    // Ties an object given to no simulation yet to the one `holder` is given to: a part a
    // simulation's object holds (a manager's report, a model's condition, the domain's mesh,
    // restored from a record or made by it) belongs to that simulation, whether or not it is
    // live when the part is reached. Nothing changes where `holder` is given to none, or
    // where the object is tied already.
    void bindWith(SimulationBound const& holder, std::string_view what) const;
    // Whether it is given to any simulation.
    bool isBound() const { return simulation_ != 0; }

    // Whether the simulation the object was given to has ended and a later one is live. With
    // none live, what the object would reach through the simulation says itself that there
    // is none.
    bool ofEndedSimulation() const;
    // Raises a std::runtime_error, naming the object as it was tied, when it is of an ended
    // simulation.
    void requireOwnSimulation() const;

    // The object a script's call is made on, while the call lasts, where it is of an ended
    // simulation: a reading of what it holds is let through, but what the call would look up
    // through the live simulation is another simulation's, and that lookup is refused
    // (requireCallerOfLiveSimulation) in requireOwnSimulation's words. Null for any other call.
    class Caller
    {
      public:
        explicit Caller(SimulationBound const* object);
        ~Caller();
        Caller(Caller const&) = delete;
        Caller& operator=(Caller const&) = delete;

      private:
        SimulationBound const* before_;
    };
    // Raises requireOwnSimulation's error of the object the current call is made on, if that
    // object is of an ended simulation.
    static void requireCallerOfLiveSimulation();

    // The live simulation's number, 0 while none is live; each simulation made gets a new one.
    static std::uint64_t liveSimulation();
    // Called by the simulation as it begins and ends.
    static std::uint64_t beginSimulation();
    static void endSimulation(std::uint64_t simulation);

  private:
    mutable std::uint64_t simulation_ = 0;
    // How the object was named when it was tied ("Report 'mean'").
    mutable std::string what_;
};

} // namespace vornel
