// The HTTP side of the control server. The HTTP library is heavy to compile, so this is
// the one file that includes it.
#include "Core/Simulation/Server.hpp"

#include "Core/Machine/Logger.hpp"
#include "Core/Machine/Parallel.hpp"
#include "Core/Machine/Platform.hpp"
#include "Core/Machine/ReplacingFile.hpp"
#include "Core/Serialization/ClientServerObject.hpp"
#include "Core/Serialization/Serialization.hpp"
#include "Core/Simulation/ObjectLock.hpp"
#include "Core/Models/ModelManager.hpp"
#include "Core/Simulation/Simulation.hpp"
#include "Core/Support/ApplicationException.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <format>
#include <iostream>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <typeinfo>

namespace vornel {

namespace {

using nlohmann::json;

constexpr char const* listenAddress = "127.0.0.1";
constexpr char const* caughtPrefix = "Exception caught: ";
// How long a client waits for the simulation to reach a point where every process applies
// its update; a run that is stuck or idle this long gets a clear refusal instead.
constexpr auto updateWait = std::chrono::seconds(60);

std::string randomToken()
{
    unsigned char bytes[32];
    std::size_t filled = 0;
    while (filled < sizeof(bytes))
    {
        auto n = getrandom(bytes + filled, sizeof(bytes) - filled, 0);
        if (n < 0)
        {
            if (errno == EINTR) continue;
            throw std::runtime_error("Server: no random numbers for the access token are available.");
        }
        filled += static_cast<std::size_t>(n);
    }
    std::string token;
    for (auto b : bytes) token += std::format("{:02x}", b);
    return token;
}

// Takes the same time whatever the position of the first differing character, so the
// token cannot be guessed one character at a time from reply times.
bool sameSecret(std::string_view given, std::string_view expected)
{
    if (given.size() != expected.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < given.size(); ++i)
        difference |= static_cast<unsigned char>(given[i]) ^ static_cast<unsigned char>(expected[i]);
    return difference == 0;
}

std::string lowercase(std::string_view text)
{
    std::string result(text);
    std::ranges::transform(result, result.begin(), [](unsigned char c) { return std::tolower(c); });
    return result;
}

std::string_view trim(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
    return text;
}

// A directory only the user can enter: the per-user runtime directory, else one in the
// home directory.
std::filesystem::path privateDirectory()
{
    std::filesystem::path base;
    if (char const* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime)
        base = std::filesystem::path(runtime) / "vornel";
    else if (char const* home = std::getenv("HOME"); home && *home)
        base = std::filesystem::path(home) / ".vornel";
    else
        throw std::runtime_error("neither XDG_RUNTIME_DIR nor HOME is set");
    if (::mkdir(base.c_str(), 0700) != 0 && errno != EEXIST)
        throw std::runtime_error(std::format("cannot create {}", base.string()));
    struct stat info{};
    if (::lstat(base.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid() ||
        (info.st_mode & 077) != 0)
        throw std::runtime_error(std::format("{} is not a directory that only this user can read", base.string()));
    return base;
}

// Written under a temporary name created with owner-only permissions and renamed into
// place, so the token is never readable by others, not even for a moment; a run killed while
// writing it leaves the temporary file to the next run on this port, which removes it.
std::filesystem::path writeTokenFile(int port, std::string const& token)
{
    auto const path = privateDirectory() / std::format("server-{}.token", port);
    // A file left by an earlier run on this port goes first, so that a failed write
    // below leaves no old token for a client to read.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    ReplacingFile::Temporary temporary(path, 0600);
    if (!temporary.isOpen()) throw std::runtime_error(std::format("cannot create {}", temporary.path().string()));
    if (::fchmod(temporary.descriptor(), 0600) != 0 || !temporary.write(token + "\n") || !temporary.commit().empty())
        throw std::runtime_error(std::format("cannot write {}", path.string()));
    return path;
}

// A request the server turns down for what it asks, with the reason its reply gives.
class Refusal : public std::runtime_error
{
  public:
    using std::runtime_error::runtime_error;
};

constexpr int serverError = 500;

struct Update
{
    std::uint64_t id = 0;
    Properties record;
};

// As for saved files: the parsed document is copied and destroyed recursively, so a body
// nested tens of thousands of levels deep would overflow the stack of the handler.
constexpr int maxBodyDepth = 256;

// The whole body is the object's record, "ID" included.
Update parseUpdate(std::string const& body)
{
    auto const bounded = [](int depth, json::parse_event_t, json&) {
        if (depth > maxBodyDepth)
            throw Refusal(std::format("The update nests its values deeper than {} levels.", maxBodyDepth));
        return true;
    };
    json parsed = json::parse(body, bounded, true, false);
    json const& id = parsed.at("ID");
    // The library's conversion would also take a boolean as 0 or 1.
    if (!id.is_number())
        throw json::type_error::create(302, std::string("type must be number, but is ") + id.type_name(), &id);
    std::uint64_t number = 0;
    if (id.is_number_float())
    {
        // Converting a float that no 64-bit integer holds is undefined; such a number names no
        // object, as 0 does. Within range it reads as an integer does (a negative one wrapped).
        double const value = id.get<double>();
        if (value >= 0.0 && value < 18446744073709551616.0)
            number = static_cast<std::uint64_t>(value);
        else if (value < 0.0 && value >= -9223372036854775808.0)
            number = static_cast<std::uint64_t>(static_cast<std::int64_t>(value));
    }
    else
    {
        number = id.get<std::uint64_t>();
    }
    return {number, Properties(std::move(parsed))};
}

// An update's object: an identifier that names none fails as the registry says it.
ClientServerObject& updated(std::uint64_t id)
{
    return *ClientServerObjectRegistry::getObject(UniqueObjectIdentifier(id));
}

// A load that fails half-way must not leave the object half-changed: the record saved
// beforehand is loaded back.
void restore(ClientServerObject& object, Properties const& previous)
{
    try
    {
        object.load(previous);
    }
    catch (...)
    {
    }
}

// How an update names its object: the class and name its own record gives, and the identifier.
// A name is saved as a text or, by most materials and conditions, as a record of its own.
std::string describe(Properties const& saved, std::uint64_t id)
{
    auto member = [](json const* record, char const* key) -> json const* {
        return record && record->is_object() && record->contains(key) ? &record->at(key) : nullptr;
    };
    auto text = [](json const* value) { return value && value->is_string() ? value->get<std::string>() : ""; };
    auto const* record = &saved.getJson();
    std::string description = text(member(record, "ClassName"));
    if (description.empty()) description = "Object";
    auto const* name = member(record, "Name");
    if (name && name->is_object()) name = member(name, "Name");
    if (auto const given = text(name); !given.empty()) description += std::format(" '{}'", given);
    return description + std::format(" (ID {})", id);
}

std::string quotedList(std::vector<std::string> const& keys)
{
    std::string text;
    for (auto const& key : keys) text += std::format("{}\"{}\"", text.empty() ? "" : ", ", key);
    return text;
}

// A material or condition changed by an update is checked as its model was checked before
// its set-up, the manager's checks included: the update is refused where that check fails.
// With one process the checks' collective operations involve no other process, and the
// object lock keeps the script's thread out of the library meanwhile; with more, every
// process runs them at one point of the run.
void validateHolders(ClientServerObject const& object)
{
    if (!Simulation::hasInstance()) return;
    if (auto const& models = Simulation::getInstance().getModelManager()) models->validateHoldersOf(object);
}

// The record an update is compared with and restored from is the one the client was
// served, identifiers included.
void savedAsServed(ClientServerObject const& object, Properties& record)
{
    IdentifiedRecords identified;
    Properties::saveChild(object, record);
}

// An object whose `load` reads none of the update's keys (it takes its record only when it is
// built) would change nothing: the update is refused rather than answered "OK". So is one
// that changes a key of the object's record that its `load` does not read (a model that
// re-reads only its order, sent new materials): the answer would claim a change that neither
// the record read back nor the next step shows. Keys the record does not hold are ignored, as
// a loaded record's are.
void loadUpdate(ClientServerObject& object, Update const& update, Properties const& saved)
{
    Properties record = update.record;
    // The numbers are held to the ranges a record that builds the object is held to: the
    // object's `load` takes them as they come.
    auto const className = saved.getJson().is_object() ? saved.getJson().value("ClassName", json()) : json();
    if (className.is_string()) Serialization::getInstance().admit(className.get<std::string>(), record);
    record.noteReads();
    object.load(record);
    auto read = record.readKeys();
    std::erase(read, std::string("ID"));
    auto const& sent = update.record.getJson();
    if (!read.empty())
    {
        auto const& before = saved.getJson();
        std::vector<std::string> untaken;
        if (sent.is_object() && before.is_object())
            for (auto const& [key, value] : sent.items())
                if (key != "ID" && before.contains(key) && before.at(key) != value &&
                    !std::ranges::binary_search(read, key))
                    untaken.push_back(key);
        if (untaken.empty())
        {
            validateHolders(object);
            return;
        }
        throw std::runtime_error(
            std::format("{} does not take the keys {} from an update: its load reads only {}, so nothing was changed.",
                        describe(saved, update.id), quotedList(untaken), quotedList(read)));
    }
    std::vector<std::string> sentKeys;
    if (sent.is_object())
        for (auto const& [key, value] : sent.items())
            if (key != "ID") sentKeys.push_back(key);
    auto const keys = quotedList(sentKeys);
    if (keys.empty())
        throw std::runtime_error(std::format(
            "{} takes no update: its load reads no key, and the update holds none but \"ID\".", describe(saved, update.id)));
    throw std::runtime_error(std::format(
        "{} does not take the keys {} from an update: its load reads none of them, so nothing was changed.",
        describe(saved, update.id), keys));
}

// The forms the models built from what an update changed are built again before the next
// solve: an engine made at registration would keep the old value.
void formsMayHaveChanged()
{
    if (!Simulation::hasInstance()) return;
    if (auto const& models = Simulation::getInstance().getModelManager()) models->formsChanged();
}

void applyHere(ClientServerObject& object, Update const& update)
{
    auto previous = Properties::empty();
    savedAsServed(object, previous);
    try
    {
        loadUpdate(object, update, previous);
    }
    catch (...)
    {
        restore(object, previous);
        throw;
    }
    formsMayHaveChanged();
}

// Strict: a record whose text is not UTF-8 fails the request.
std::string compact(Properties const& record)
{
    return record.getJson().dump(-1, ' ', false);
}

bool severalProcesses()
{
    return Parallel::isRunning() && Parallel::GetNumProcesses() > 1;
}

// Why an update was not applied: the status and text the client gets.
struct Failure
{
    int status = serverError;
    std::string message;
};

// One update on every process, or on none: the checks and the load each end with an
// agreement, and a load that failed anywhere is undone everywhere. Returns the failure
// (on the main process, the one the client sees), none when applied.
std::optional<Failure> applyEverywhere(json const& entry)
{
    auto const id = entry.at("id").get<std::uint64_t>();
    ClientServerObject* object = nullptr;
    auto previous = Properties::empty();
    Update update;
    try
    {
        Parallel::agreeOnFailure(
            std::format("The update of object {} was refused on another process; no process applied it.", id), [&] {
                update = parseUpdate(entry.at("body").get<std::string>());
                object = &updated(id);
                if (typeid(*object).name() != entry.at("type").get<std::string>())
                    throw std::runtime_error(std::format(
                        "Object {} is another kind of object on process {}: updates need the same objects on "
                        "every process.",
                        id, Parallel::GetRank()));
                savedAsServed(*object, previous);
            });
    }
    catch (std::exception const& e)
    {
        return Failure{serverError, e.what()};
    }
    try
    {
        Parallel::agreeOnFailure(
            std::format("The update of object {} failed on another process; no process applied it.", id),
            [&] { loadUpdate(*object, update, previous); });
    }
    catch (std::exception const& e)
    {
        restore(*object, previous);
        return Failure{serverError, e.what()};
    }
    formsMayHaveChanged();
    return std::nullopt;
}

// An update posted to the main process while more than one process runs.
struct QueuedUpdate
{
    enum class State
    {
        Queued,
        Taken,
        Done
    };
    std::uint64_t id = 0;
    std::string body;
    std::string type;
    State state = State::Queued;
    std::optional<Failure> failure;
};

using Clock = std::chrono::steady_clock;

// Time a client has from its connection to send its request line and headers (and the body
// with them), and separately to take the reply.
constexpr auto exchangeDeadline = std::chrono::seconds(10);
// Workers, and whole requests that may wait for one. A connection takes a worker only once
// its request line and headers have arrived, so idle and trickling connections hold none.
constexpr std::size_t workerCount = 16;
constexpr std::size_t queuedRequests = 64;
// Connections whose headers are still arriving. Past this the one that has had the longest
// is dropped: a request sent whole is read within moments, so it is never the one dropped.
constexpr std::size_t arrivingConnections = 256;
// The request line and headers of one request; a client that sends more without ending
// them is dropped.
constexpr std::size_t headerLimit = 64 * 1024;
// After its reply a connection is read and discarded until the client closes it (for this
// long at most): closing a socket with unread bytes resets it, and the client would lose
// the reply it had not read yet.
constexpr auto lingerTime = std::chrono::seconds(2);
// How often a waiting worker looks whether the server is stopping, and how long a reply
// may still take once it is.
constexpr auto stopCheck = std::chrono::milliseconds(50);
constexpr auto replyGrace = std::chrono::milliseconds(500);

bool setBlocking(socket_t socket, bool blocking)
{
    int const flags = ::fcntl(socket, F_GETFL, 0);
    if (flags < 0) return false;
    return ::fcntl(socket, F_SETFL, blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK)) == 0;
}

// A connection whose request is arriving, or has arrived and waits for a worker.
struct Arrival
{
    socket_t socket = -1;
    // Read so far: the request line, the headers and whatever of the body came with them.
    std::string received;
    // Where the search for the end of the headers goes on.
    std::size_t scanned = 0;
    // When the request must have arrived.
    Clock::time_point deadline;
};

// One connection's socket, read and written against a deadline and given up the moment
// the server stops, so neither a slow client nor a shutdown waits on the other. What was
// read before the connection reached its worker is read first.
class DeadlineStream final : public httplib::Stream
{
  public:
    DeadlineStream(Arrival&& arrival, std::atomic<bool> const& stopping)
        : socket_(arrival.socket), stopping_(stopping), received_(std::move(arrival.received)),
          read_deadline_(arrival.deadline)
    {
    }

    bool is_readable() const override { return taken_ < received_.size() || wait(POLLIN, read_deadline_); }
    bool is_writable() const override { return wait(POLLOUT, writeDeadline()); }

    ssize_t read(char* data, std::size_t size) override
    {
        if (taken_ < received_.size())
        {
            auto const n = std::min(size, received_.size() - taken_);
            std::copy_n(received_.data() + taken_, n, data);
            taken_ += n;
            return static_cast<ssize_t>(n);
        }
        if (!wait(POLLIN, read_deadline_)) return -1;
        ssize_t n = 0;
        do n = ::recv(socket_, data, size, 0);
        while (n < 0 && errno == EINTR);
        return n;
    }

    ssize_t write(char const* data, std::size_t size) override
    {
        if (!wait(POLLOUT, writeDeadline())) return -1;
        ssize_t n = 0;
        do n = ::send(socket_, data, size, MSG_NOSIGNAL);
        while (n < 0 && errno == EINTR);
        return n;
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(::getpeername, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(::getsockname, ip, port); }
    socket_t socket() const override { return socket_; }

  private:
    Clock::time_point writeDeadline() const
    {
        if (!write_deadline_) write_deadline_ = Clock::now() + exchangeDeadline;
        return *write_deadline_;
    }

    // Reading stops with the server; a reply to a request read whole (such as the refusal
    // of one that waited for the simulation) gets a moment more.
    bool wait(short events, Clock::time_point deadline) const
    {
        while (true)
        {
            if (stopping_)
            {
                // A request cut off by the stop gets no reply: it would read as the client's fault.
                if (events == POLLIN || read_cut_)
                {
                    read_cut_ = true;
                    return false;
                }
                if (!stop_seen_) stop_seen_ = Clock::now();
                deadline = std::min(deadline, *stop_seen_ + replyGrace);
            }
            auto const left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd entry{socket_, events, 0};
            int const ready = ::poll(&entry, 1, static_cast<int>(std::min(left, stopCheck).count()) + 1);
            if (ready > 0) return true;
            if (ready < 0 && errno != EINTR) return false;
        }
    }

    template <typename Query>
    void address(Query query, std::string& ip, int& port) const
    {
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        char text[INET_ADDRSTRLEN] = {};
        if (query(socket_, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
            ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text)))
        {
            ip = text;
            port = ntohs(peer.sin_port);
        }
    }

    socket_t socket_;
    std::atomic<bool> const& stopping_;
    std::string received_;
    std::size_t taken_ = 0;
    Clock::time_point read_deadline_;
    mutable std::optional<Clock::time_point> write_deadline_;
    mutable std::optional<Clock::time_point> stop_seen_;
    mutable bool read_cut_ = false;
};

// Whether the headers of a request have ended: with its first empty line. A bare line feed ends a
// line too here, so that such a request reaches the HTTP library, which refuses it, instead
// of waiting out its time.
bool headersEnd(Arrival& arrival)
{
    auto const& text = arrival.received;
    for (auto i = arrival.scanned; i < text.size(); ++i)
    {
        if (text[i] != '\n') continue;
        if ((i >= 1 && text[i - 1] == '\n') || (i >= 2 && text[i - 1] == '\r' && text[i - 2] == '\n')) return true;
    }
    arrival.scanned = text.size();
    return false;
}

// The server's connections between the HTTP library's accepting thread and its handlers:
// one thread reads every connection's request line and headers without blocking, and hands
// a request to the pool of workers only once they have arrived whole; it also closes the
// connections whose reply was sent, once their clients have let go. The HTTP library sees
// it as its task queue: the accepting thread hands it each connection through `enqueue`.
class Intake final : public httplib::TaskQueue
{
  public:
    using Serve = std::function<void(Arrival&&)>;

    explicit Intake(Serve serve) : serve_(std::move(serve))
    {
        wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (wake_ < 0) throw std::runtime_error("Server: cannot create the event of its connection reader.");
        reader_ = std::thread([this] { read(); });
        for (std::size_t i = 0; i < workerCount; ++i) workers_.emplace_back([this] { work(); });
    }
    ~Intake() override
    {
        shutdown();
        ::close(wake_);
    }

    // The HTTP library's job for a new connection only passes it to `admit`.
    bool enqueue(std::function<void()> job) override
    {
        job();
        return true;
    }

    // New connections are no longer read; the requests that arrived whole are still answered
    // (those that need the simulation with a refusal, since the server is stopping), then the
    // workers and the reader end.
    void shutdown() override
    {
        {
            std::lock_guard lock(mutex_);
            if (closing_) return;
            closing_ = true;
        }
        ready_changed_.notify_all();
        for (auto& worker : workers_) worker.join();
        signal();
        reader_.join();
    }

    void admit(socket_t socket)
    {
        if (!setBlocking(socket, false))
        {
            ::close(socket);
            return;
        }
        {
            std::lock_guard lock(mutex_);
            if (closing_)
            {
                ::close(socket);
                return;
            }
            admitted_.push_back(socket);
        }
        signal();
    }

  private:
    void signal() const
    {
        std::uint64_t const one = 1;
        [[maybe_unused]] auto ignored = ::write(wake_, &one, sizeof(one));
    }

    // A connection whose reply is written: the reader closes it once its client has.
    void retire(socket_t socket)
    {
        ::shutdown(socket, SHUT_WR);
        {
            std::lock_guard lock(mutex_);
            if (!closing_ && setBlocking(socket, false))
            {
                retired_.push_back(socket);
                socket = -1;
            }
        }
        if (socket >= 0)
            ::close(socket);
        else
            signal();
    }

    void work()
    {
        while (true)
        {
            Arrival arrival;
            {
                std::unique_lock lock(mutex_);
                ready_changed_.wait(lock, [&] { return !ready_.empty() || closing_; });
                if (ready_.empty()) return;
                arrival = std::move(ready_.front());
                ready_.pop_front();
            }
            auto const socket = arrival.socket;
            if (setBlocking(socket, true))
            {
                try
                {
                    serve_(std::move(arrival));
                }
                catch (...)
                {
                }
            }
            retire(socket);
        }
    }

    // Hands a request whose headers have arrived to the workers; false when too many already
    // wait for one.
    bool dispatch(Arrival& arrival)
    {
        std::lock_guard lock(mutex_);
        if (ready_.size() >= queuedRequests) return false;
        ready_.push_back(std::move(arrival));
        ready_changed_.notify_one();
        return true;
    }

    // The reply to a request that no worker can take soon; the client may try again.
    static void refuseBusy(socket_t socket)
    {
        static constexpr std::string_view busy = "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n"
                                                 "Content-Length: 36\r\nConnection: close\r\n\r\n"
                                                 "The server is busy; try again later.";
        [[maybe_unused]] auto ignored = ::send(socket, busy.data(), busy.size(), MSG_NOSIGNAL);
        ::shutdown(socket, SHUT_WR);
    }

    // Reads what has come, up to the end of the headers; false when the connection is to be
    // closed (the client closed it or failed, or sent more than headers may hold).
    static bool receive(Arrival& arrival)
    {
        char chunk[4096];
        while (!headersEnd(arrival))
        {
            if (arrival.received.size() > headerLimit) return false;
            auto const n = ::recv(arrival.socket, chunk, sizeof(chunk), 0);
            if (n > 0)
                arrival.received.append(chunk, static_cast<std::size_t>(n));
            else if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK))
                return false;
            else if (errno != EINTR)
                return true;
        }
        return true;
    }

    // Reads and discards what a client sends after its reply; false once it has closed.
    static bool drain(socket_t socket)
    {
        char chunk[4096];
        while (true)
        {
            auto const n = ::recv(socket, chunk, sizeof(chunk), 0);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
    }

    void read()
    {
        std::vector<pollfd> polled;
        while (true)
        {
            {
                std::lock_guard lock(mutex_);
                if (closing_) break;
                auto const now = Clock::now();
                for (auto socket : admitted_)
                {
                    if (arriving_.size() >= arrivingConnections)
                    {
                        ::close(arriving_.front().socket);
                        arriving_.pop_front();
                    }
                    arriving_.push_back({socket, {}, 0, now + exchangeDeadline});
                }
                admitted_.clear();
                for (auto socket : retired_) lingering_.push_back({socket, {}, 0, now + lingerTime});
                retired_.clear();
            }
            while (lingering_.size() > arrivingConnections)
            {
                ::close(lingering_.front().socket);
                lingering_.pop_front();
            }

            auto const now = Clock::now();
            auto next = now + std::chrono::seconds(1);
            polled.assign(1, pollfd{wake_, POLLIN, 0});
            for (auto const* list : {&arriving_, &lingering_})
                for (auto const& entry : *list)
                {
                    polled.push_back({entry.socket, POLLIN, 0});
                    next = std::min(next, entry.deadline);
                }
            auto const wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count();
            if (::poll(polled.data(), polled.size(), static_cast<int>(std::max<long long>(wait, 0)) + 1) < 0 &&
                errno != EINTR)
                std::this_thread::sleep_for(stopCheck);
            if (polled[0].revents != 0)
            {
                std::uint64_t count = 0;
                [[maybe_unused]] auto ignored = ::read(wake_, &count, sizeof(count));
            }

            // The lists change only here, so the polled entries follow them in order.
            auto const after = Clock::now();
            std::size_t index = 1;
            std::deque<Arrival> waiting, still;
            for (auto& arrival : arriving_)
            {
                auto const events = polled[index++].revents;
                bool open = events == 0 || receive(arrival);
                if (open && events != 0 && headersEnd(arrival))
                {
                    if (dispatch(arrival)) continue;
                    refuseBusy(arrival.socket);
                    still.push_back({arrival.socket, {}, 0, after + lingerTime});
                    continue;
                }
                if (arrival.received.size() > headerLimit || after >= arrival.deadline) open = false;
                if (open)
                    waiting.push_back(std::move(arrival));
                else
                    ::close(arrival.socket);
            }
            for (auto& closing : lingering_)
            {
                auto const events = polled[index++].revents;
                if ((events == 0 || drain(closing.socket)) && after < closing.deadline)
                    still.push_back(std::move(closing));
                else
                    ::close(closing.socket);
            }
            arriving_ = std::move(waiting);
            lingering_ = std::move(still);
        }
        std::lock_guard lock(mutex_);
        for (auto const* list : {&arriving_, &lingering_})
            for (auto const& entry : *list) ::close(entry.socket);
        for (auto socket : admitted_) ::close(socket);
        for (auto socket : retired_) ::close(socket);
        arriving_.clear();
        lingering_.clear();
        admitted_.clear();
        retired_.clear();
    }

    Serve serve_;
    int wake_ = -1;

    std::mutex mutex_;
    std::condition_variable ready_changed_;
    bool closing_ = false;
    // Passed from other threads to the reader.
    std::vector<socket_t> admitted_;
    std::vector<socket_t> retired_;
    // Requests waiting for a worker.
    std::deque<Arrival> ready_;

    // The reader's own.
    std::deque<Arrival> arriving_;
    std::deque<Arrival> lingering_;

    std::thread reader_;
    std::vector<std::thread> workers_;
};

// The HTTP library's server with one request per connection, read by an `Intake` and
// answered through a DeadlineStream on its pool of workers.
class BoundedHttpServer final : public httplib::Server
{
  public:
    explicit BoundedHttpServer(std::atomic<bool> const& stopping) : stopping_(stopping)
    {
        new_task_queue = [this] {
            intake_ = new Intake([this](Arrival&& arrival) { serve(std::move(arrival)); });
            return intake_;
        };
    }

    // The library listens with a short queue of connections not yet accepted; a burst of
    // clients connecting at once would find it full and wait for their connections to be
    // retried.
    void widenBacklog() { ::listen(svr_sock_.load(), SOMAXCONN); }

  private:
    bool process_and_close_socket(socket_t socket) override
    {
        intake_->admit(socket);
        return true;
    }

    void serve(Arrival&& arrival)
    {
        DeadlineStream stream(std::move(arrival), stopping_);
        std::string remoteIp, localIp;
        int remotePort = 0, localPort = 0;
        stream.get_remote_ip_and_port(remoteIp, remotePort);
        stream.get_local_ip_and_port(localIp, localPort);
        bool closed = false;
        process_request(stream, remoteIp, remotePort, localIp, localPort, true, closed, {});
    }

    std::atomic<bool> const& stopping_;
    // The task queue of the listening thread, which alone hands it connections.
    Intake* intake_ = nullptr;
};

} // namespace

struct Server::Impl
{
    Impl(Simulation& simulation, int port)
        : simulation(simulation), port(port), token(randomToken()), parallel(severalProcesses()), http(stopping)
    {
    }

    void setupEndpoints();
    httplib::Server::HandlerResponse screen(httplib::Request const& request, httplib::Response& response) const;
    bool nameOfThisServer(std::string const& host) const;
    // Runs `work` holding the object lock; answers 503 when the server stops meanwhile.
    template <typename Work>
    void withObjects(httplib::Response& response, Work&& work);
    void update(httplib::Request const& request, httplib::Response& response);
    void awaitUpdate(std::shared_ptr<QueuedUpdate> const& queued, httplib::Response& response);
    std::vector<std::shared_ptr<QueuedUpdate>> takeQueued();
    void finish(QueuedUpdate& queued, std::optional<Failure> failure);

    Simulation& simulation;
    int port;
    std::string token;
    // Read here on the simulation thread: handlers run on threads that must not call MPI.
    bool parallel;
    std::filesystem::path tokenFile;
    // Before the server, which watches it.
    std::atomic<bool> stopping{false};
    BoundedHttpServer http;
    std::thread thread;
    std::atomic<bool> finished{false};
    bool bound = false;

    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<std::shared_ptr<QueuedUpdate>> queue;
};

bool Server::Impl::nameOfThisServer(std::string const& host) const
{
    auto const name = lowercase(host);
    return name == std::format("localhost:{}", port) || name == std::format("127.0.0.1:{}", port);
}

httplib::Server::HandlerResponse Server::Impl::screen(httplib::Request const& request,
                                                      httplib::Response& response) const
{
    auto refuse = [&](int status, std::string_view text) {
        response.status = status;
        response.set_content(std::string(text), "text/plain");
        return httplib::Server::HandlerResponse::Handled;
    };
    // A page that rebinds its own host name to this address still sends its name.
    if (!nameOfThisServer(request.get_header_value("Host")))
        return refuse(403, "Refused: the Host header must be localhost or 127.0.0.1 with the server's port.");
    if (request.has_header("Origin"))
    {
        auto const origin = lowercase(request.get_header_value("Origin"));
        if (origin != std::format("http://localhost:{}", port) && origin != std::format("http://127.0.0.1:{}", port))
            return refuse(403, "Refused: requests from other origins are not accepted.");
    }
    std::string_view const bearer = "Bearer ";
    auto const authorization = request.get_header_value("Authorization");
    if (!authorization.starts_with(bearer) ||
        !sameSecret(trim(std::string_view(authorization).substr(bearer.size())), token))
        return refuse(401, "Refused: the request needs the header \"Authorization: Bearer <token>\" with the token "
                           "that the simulation printed at start.");
    if (request.method == "POST")
    {
        auto const type = request.get_header_value("Content-Type");
        if (lowercase(trim(std::string_view(type).substr(0, type.find(';')))) != "application/json")
            return refuse(415, "Refused: POST takes application/json only.");
    }
    return httplib::Server::HandlerResponse::Unhandled;
}

template <typename Work>
void Server::Impl::withObjects(httplib::Response& response, Work&& work)
{
    auto& lock = ObjectLock::instance();
    if (!lock.acquire(stopping))
    {
        response.status = 503;
        response.set_content("The simulation is shutting down.", "text/plain");
        return;
    }
    struct Release
    {
        ~Release() { ObjectLock::instance().release(); }
    } release;
    work();
}

void Server::Impl::setupEndpoints()
{
    http.set_payload_max_length(maximumBodySize);
    // Address reuse lets a restarted run take its port back at once; port sharing is left
    // off, so no other process can bind the port while this one listens.
    http.set_socket_options([](socket_t socket) {
        int on = 1;
        ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    });
    http.set_pre_routing_handler(
        [this](httplib::Request const& request, httplib::Response& response) { return screen(request, response); });

    http.Get("/config", [this](httplib::Request const&, httplib::Response& response) {
        withObjects(response, [&] {
            auto record = Properties::empty();
            IdentifiedRecords identified;
            simulation.save(record);
            response.set_content(compact(record), "application/json");
        });
    });

    http.Get("/query", [this](httplib::Request const& request, httplib::Response& response) {
        withObjects(response, [&] {
            // An identifier is read as the standard conversion reads a number, from its leading
            // digits ("12abc" is 12). A failure here is the HTTP library's to answer.
            auto const& object =
                *ClientServerObjectRegistry::getObject(UniqueObjectIdentifier(request.get_param_value("ID")));
            auto record = Properties::empty();
            IdentifiedRecords identified;
            if (request.get_param_value("data") == "true")
                Properties::saveChild(object, record);
            else
                record = object.getPropertiesPanel().getProperties();
            response.set_content(compact(record), "application/json");
        });
    });

    http.Post("/update",
              [this](httplib::Request const& request, httplib::Response& response) { update(request, response); });

    http.Get("/create", [](httplib::Request const&, httplib::Response& response) { response.status = 200; });
}

void Server::Impl::update(httplib::Request const& request, httplib::Response& response)
{
    auto fail = [&](int status, std::string_view message) {
        response.status = status;
        response.set_content(caughtPrefix + std::string(message), "text/plain");
    };
    std::shared_ptr<QueuedUpdate> queued;
    withObjects(response, [&] {
        try
        {
            auto update = parseUpdate(request.body);
            auto& object = updated(update.id);
            if (!parallel)
            {
                applyHere(object, update);
                response.set_content("OK", "text/plain");
                return;
            }
            // Queued while the lock is held, so the simulation finds it right after it
            // has let this handler run.
            queued = std::make_shared<QueuedUpdate>();
            queued->id = update.id;
            queued->body = request.body;
            queued->type = typeid(object).name();
            std::lock_guard lock(queueMutex);
            queue.push_back(queued);
        }
        catch (std::exception const& e)
        {
            fail(serverError, e.what());
        }
        catch (...)
        {
            fail(serverError, "unknown error");
        }
    });
    if (queued) awaitUpdate(queued, response);
}

void Server::Impl::awaitUpdate(std::shared_ptr<QueuedUpdate> const& queued, httplib::Response& response)
{
    std::unique_lock lock(queueMutex);
    queueChanged.wait_for(lock, updateWait, [&] {
        return queued->state == QueuedUpdate::State::Done || (stopping && queued->state == QueuedUpdate::State::Queued);
    });
    if (queued->state == QueuedUpdate::State::Queued)
    {
        std::erase(queue, queued);
        response.status = 500;
        response.set_content(
            caughtPrefix + std::string(stopping ? "the simulation is shutting down; the update was not applied."
                                                : "the update was not applied: the simulation did not reach a point "
                                                  "where every process takes updates in time."),
            "text/plain");
        return;
    }
    // Once taken, the update is being applied on every process; that ends soon.
    queueChanged.wait(lock, [&] { return queued->state == QueuedUpdate::State::Done; });
    if (!queued->failure)
    {
        response.set_content("OK", "text/plain");
    }
    else
    {
        response.status = queued->failure->status;
        response.set_content(caughtPrefix + queued->failure->message, "text/plain");
    }
}

std::vector<std::shared_ptr<QueuedUpdate>> Server::Impl::takeQueued()
{
    std::lock_guard lock(queueMutex);
    std::vector<std::shared_ptr<QueuedUpdate>> taken(queue.begin(), queue.end());
    queue.clear();
    for (auto& entry : taken) entry->state = QueuedUpdate::State::Taken;
    return taken;
}

void Server::Impl::finish(QueuedUpdate& queued, std::optional<Failure> failure)
{
    {
        std::lock_guard lock(queueMutex);
        queued.failure = std::move(failure);
        queued.state = QueuedUpdate::State::Done;
    }
    queueChanged.notify_all();
}

Server::Server(Simulation& simulation, int port) : impl_(std::make_unique<Impl>(simulation, port))
{
    // The resolver takes a larger number modulo 2^16: the server would listen on another port
    // than the one it names. A negative one is simply not bound.
    if (port > 65535)
        throw std::invalid_argument(std::format("Server: the port {} is not between 0 and 65535.", port));
    impl_->setupEndpoints();
}

Server::Server(Simulation& simulation, Control&, int port) : Server(simulation, port) {}

Server::~Server()
{
    stop();
}

bool Server::start()
{
    auto& impl = *impl_;
    if (impl.bound || impl.stopping) return impl.bound;
    if (impl.port == 0)
    {
        int const port = impl.http.bind_to_any_port(listenAddress);
        impl.bound = port > 0;
        if (impl.bound) impl.port = port;
    }
    else
    {
        impl.bound = impl.http.bind_to_port(listenAddress, impl.port);
    }
    if (!impl.bound)
    {
        Logger::log(Verbosity::WARNING,
                    "Server: cannot listen on {}:{} (the port is in use or not allowed); the simulation runs on "
                    "without a control server.",
                    listenAddress, impl.port);
        return false;
    }
    impl.http.widenBacklog();
    // Written before any connection is served, so a client that finds the port open also
    // finds this run's token.
    try
    {
        auto const written = writeTokenFile(impl.port, impl.token);
        try
        {
            // A run ended by a signal takes its credential with it.
            Core::Platform::removeAtTermination(written.string());
        }
        catch (...)
        {
            std::error_code ignored;
            std::filesystem::remove(written, ignored);
            throw;
        }
        impl.tokenFile = written;
    }
    catch (std::exception const& e)
    {
        Logger::log(Verbosity::WARNING, "Server: the access token was not written to a file: {}.", e.what());
    }
    impl.thread = std::thread([this] {
        run();
        impl_->finished = true;
    });
    // `stop` can only close a server that has begun to listen.
    while (!impl.http.is_running() && !impl.finished) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::cout << "Server started on localhost:" << impl.port << '\n'
              << "Server token: " << impl.token
              << (impl.tokenFile.empty() ? std::string() : " (also in " + impl.tokenFile.string() + ")") << std::endl;
    return true;
}

void Server::run()
{
    if (impl_->bound) impl_->http.listen_after_bind();
}

void Server::stop()
{
    auto& impl = *impl_;
    if (impl.stopping.exchange(true)) return;
    // Handlers waiting for the simulation give up instead of holding the shutdown.
    ObjectLock::instance().wakeWaiting();
    {
        std::lock_guard lock(impl.queueMutex);
    }
    impl.queueChanged.notify_all();
    {
        // A request in progress may need the interpreter to finish, as an update that drops an
        // object the script made does; a script ending its simulation holds it here.
        ObjectLock::InterpreterReleased outside;
        if (impl.bound) impl.http.stop();
        if (impl.thread.joinable()) impl.thread.join();
    }
    if (!impl.tokenFile.empty())
    {
        Core::Platform::keepAtTermination(impl.tokenFile.string());
        std::error_code ignored;
        std::filesystem::remove(impl.tokenFile, ignored);
    }
}

bool Server::isListening() const
{
    return impl_->bound && !impl_->stopping;
}

int Server::getPort() const
{
    return impl_->port;
}

std::string const& Server::getToken() const
{
    return impl_->token;
}

std::filesystem::path const& Server::getTokenFile() const
{
    return impl_->tokenFile;
}

void Server::applyQueuedUpdates(Server* server)
{
    if (!severalProcesses()) return;
    std::vector<std::shared_ptr<QueuedUpdate>> taken;
    std::string message;
    if (Parallel::isMain() && server)
    {
        taken = server->impl_->takeQueued();
        if (!taken.empty())
        {
            auto list = json::array();
            for (auto const& entry : taken)
                list.push_back({{"id", entry->id}, {"body", entry->body}, {"type", entry->type}});
            message = list.dump();
        }
    }
    Parallel::Broadcast(message, 0);
    if (message.empty()) return;
    auto const list = json::parse(message);
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        auto failure = applyEverywhere(list[i]);
        if (i < taken.size()) server->impl_->finish(*taken[i], std::move(failure));
    }
}

} // namespace vornel
