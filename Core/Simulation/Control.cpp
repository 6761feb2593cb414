/*
 * Commands print their name and call the simulation handed to execute, and a mutex-guarded queue
 * passes ownership of them from the thread that enqueues to the one that dequeues.
 */
#include "Core/Simulation/Control.hpp"

#include "Core/Simulation/Simulation.hpp"

#include <iostream>
#include <stdexcept>

namespace vornel {

namespace {

constexpr char const* notImplementedText = "The method or operation is not implemented.";

} // namespace

namespace Commands {

bool RunCommand::execute(Simulation& simulation)
{
    std::cout << "Command: Run" << std::endl;
    simulation.run();
    return true;
}

bool LoadCommand::execute(Simulation& simulation)
{
    std::cout << "Command: Load" << std::endl;
    simulation.loadFromFile(path_);
    return true;
}

bool StepCommand::execute(Simulation&)
{
    throw std::logic_error(notImplementedText);
}

bool StopCommand::execute(Simulation&)
{
    throw std::logic_error(notImplementedText);
}

} // namespace Commands

void Control::enqueue(std::unique_ptr<Command> command)
{
    {
        // The inner scope releases the mutex before the notify, so the woken thread need not block
        // on it again.
        std::lock_guard lock(mutex_);
        commands_.push_back(std::move(command));
    }
    available_.notify_one();
}

std::unique_ptr<Command> Control::dequeue()
{
    std::unique_lock lock(mutex_);
    // The predicate covers spurious wakeups and a command queued before the wait began.
    available_.wait(lock, [this] { return !commands_.empty(); });
    auto command = std::move(commands_.front());
    commands_.pop_front();
    return command;
}

} // namespace vornel
