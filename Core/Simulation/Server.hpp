#pragma once
// The local control server: an outside program on the same host reads the configuration
// and any registered object of the running simulation and updates objects by identifier
// over HTTP. It listens on 127.0.0.1 only and answers only requests that carry the run's
// token, name this host and port, and come from no foreign web page.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace vornel {

class Control;
class Simulation;

class Server
{
  public:
    static constexpr int defaultPort = 18080;
    // Requests whose body is larger are refused before they are read.
    static constexpr std::size_t maximumBodySize = std::size_t(1) << 20;

    // Registers the routes; nothing listens before `start`. Port 0 takes any free port.
    Server(Simulation& simulation, int port);
    // The queue is not used by any route.
    Server(Simulation& simulation, Control& control, int port);
    ~Server();

    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;

    // Binds the port and serves on a thread of its own. A port that cannot be bound is
    // reported as a warning and the server stays closed: the simulation runs on without
    // it. Returns whether the server listens.
    bool start();
    // Serves until `stop`; returns at once when nothing is bound.
    void run();
    // Closes the listening socket, lets the requests in progress finish (those still
    // waiting for the simulation are answered with an error; connections still being read
    // or written are dropped, so a slow client never holds it) and joins the thread.
    void stop();

    bool isListening() const;
    // The bound port once started, the requested one before.
    int getPort() const;
    std::string const& getToken() const;
    // Where the token was written for the user's other programs; empty when it could not be.
    std::filesystem::path const& getTokenFile() const;

    // The point where every process applies the updates that clients posted to the main
    // process's server since the last such point, so processes never diverge. Collective
    // over the processes that asked for a server; `server` is null where none runs.
    static void applyQueuedUpdates(Server* server);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace vornel
