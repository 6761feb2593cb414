#pragma once
// A first-in first-out queue of commands that carries run and load requests to the
// simulation thread.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace vornel {

class Simulation;

class Command
{
  public:
    virtual ~Command() = default;
    virtual bool execute(Simulation& simulation) = 0;
};

namespace Commands {

class RunCommand : public Command
{
  public:
    bool execute(Simulation& simulation) override;
};

class LoadCommand : public Command
{
  public:
    explicit LoadCommand(std::string path) : path_(std::move(path)) {}
    bool execute(Simulation& simulation) override;

  private:
    std::string path_;
};

class StepCommand : public Command
{
  public:
    bool execute(Simulation& simulation) override;
};

class StopCommand : public Command
{
  public:
    bool execute(Simulation& simulation) override;
};

} // namespace Commands

class Control
{
  public:
    void enqueue(std::unique_ptr<Command> command);
    // Waits until a command is there.
    std::unique_ptr<Command> dequeue();

  private:
    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<std::unique_ptr<Command>> commands_;
};

} // namespace vornel
