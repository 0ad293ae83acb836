#pragma once
// Test support for black-box tests: a junction subprocess in a temporary
// folder, fake backends on 127.0.0.1 that name themselves, and a raw HTTP
// client. Every wait is bounded.
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/free_port.hpp"

namespace junction::testing {

using namespace std::chrono_literals;

std::string lowered(std::string text);
// How often `part` occurs in `text`, overlapping occurrences included.
int countOf(const std::string& text, const std::string& part);

// A fresh folder under the system's temporary folder, removed afterwards.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }
    void write(const std::string& name, const std::string& content) const;
    std::string read(const std::string& name) const;

private:
    std::filesystem::path path_;
};

// A socket listening on 127.0.0.1:port (0: a port of the system's choice),
// with the port it got in `boundPort`.
int listenOnLoopback(int port, int* boundPort);

// A connected socket to 127.0.0.1:port, or -1.
int connectLoopback(int port);

// A program (found on PATH unless the name holds a slash) run in `dir` with
// its standard output and error captured to the file `logName` there, and
// its standard input read from the file `inputName` there when one is named.
// With `stderrFd` not -1, standard error goes there instead of the file.
class Subprocess {
public:
    Subprocess(const TempDir& dir, const std::string& program, std::vector<std::string> args,
               std::map<std::string, std::string> env, const std::string& logName, const std::string& inputName = "",
               int stderrFd = -1);
    ~Subprocess();  // kills the process (by its PID) if it still runs
    Subprocess(const Subprocess&) = delete;
    Subprocess& operator=(const Subprocess&) = delete;

    // The log once it has stopped growing (lines come from a thread of their own).
    std::string log() const;
    // Waits until the log holds `text` (or the process ends); true when found.
    bool waitForLog(const std::string& text, std::chrono::milliseconds limit = 5s) const;
    // Waits for the process to end; its exit status (128 + the signal when
    // one ended it), or nothing on time-out.
    std::optional<int> waitExit(std::chrono::milliseconds limit = 5s);
    pid_t pid() const { return pid_; }
    void signal(int number) const;

private:
    std::filesystem::path logFile_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The built junction binary (JUNCTION_BINARY), logging to junction.log
// unless its standard error is given `stderrFd`.
class JunctionProcess : public Subprocess {
public:
    JunctionProcess(const TempDir& dir, std::vector<std::string> args = {}, std::map<std::string, std::string> env = {},
                    int stderrFd = -1);
};

struct RawRequest {
    std::string head;  // request line and headers as received
    std::string body;
};

// A fake backend on 127.0.0.1: answers every request with `respond`, by
// default 200 and its own name as the body, and records what it received.
class FakeBackend {
public:
    using Responder = std::function<std::string(const RawRequest&)>;  // full raw response bytes
    explicit FakeBackend(std::string name, Responder respond = {});
    ~FakeBackend();

    int port() const { return port_; }
    std::string url() const;
    std::vector<RawRequest> requests() const;

    static std::string okResponse(const std::string& body);

private:
    void serve(int fd);

    std::string name_;
    Responder respond_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    mutable std::mutex mu_;
    std::vector<RawRequest> requests_;
    std::vector<std::thread> connections_;
};

// One TCP connection on 127.0.0.1; every read waits a bounded time.
class Connection {
public:
    explicit Connection(int fd) : fd_(fd) {}
    static Connection to(int port) { return Connection(connectLoopback(port)); }
    ~Connection();
    Connection(Connection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

    bool connected() const { return fd_ >= 0; }
    // False once the peer no longer takes bytes.
    bool send(std::string_view bytes) const;
    // Ends what this side sends; the peer's answer can still be read.
    void finishSending() const;

    // Reads until `received` holds `text`; false when the peer closes or the wait ends first.
    bool readUntil(std::string_view text, std::chrono::milliseconds limit = 5s);
    // Reads until the peer closes; false when the wait ends first.
    bool readUntilClosed(std::chrono::milliseconds limit = 5s);

    std::string received;

private:
    bool readSome(std::chrono::steady_clock::time_point deadline);

    int fd_;
    bool closed_ = false;
};

// A backend on 127.0.0.1 that takes up to `connections` connections, reads
// each one's request head and hands the connection to `script` on a thread
// of its own, which writes the answer as it likes.
class ScriptedBackend {
public:
    explicit ScriptedBackend(std::function<void(Connection&)> script, int connections = 1);
    ~ScriptedBackend();
    std::string url() const;

private:
    int listenFd_;
    int port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> served_;
};

// A backend whose answer is an event stream of two events, "data: one" and,
// once `firstEventSeen` is set (or 10 s have passed), "data: two".
ScriptedBackend twoEventsBackend(const std::atomic<bool>& firstEventSeen);

struct HttpReply {
    int status = 0;
    std::string head;
    std::string body;
};

// How long a reply may take before a test gives up on it: room for a
// sanitizer build, several times slower, on a busy machine.
constexpr std::chrono::milliseconds replyLimit = 20s;

// Whether junction's resident memory says what it holds: the sanitizers'
// allocators keep freed memory back (AddressSanitizer's quarantine) or keep
// shadow memory beside it (ThreadSanitizer), so bounds on it are checked in
// the real build only.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool residentMemoryIsTelling = false;
#else
constexpr bool residentMemoryIsTelling = true;
#endif

// The Content-Length of a head, or -1.
long contentLength(const std::string& head);
// Whether `bytes` hold one whole response: by Content-Length, chunked, or a
// head that has no body (`toHead`: the answer to a HEAD request).
bool holdsWholeReply(const std::string& bytes, bool toHead);
// The response in `bytes`, once they hold its head.
std::optional<HttpReply> parseReply(const std::string& bytes);

// Sends raw request bytes on a connected socket and reads one response (by
// Content-Length, chunked, or until close); the socket stays open.
std::optional<HttpReply> exchange(int fd, const std::string& request, std::chrono::milliseconds limit = replyLimit);
// The same on a new connection to 127.0.0.1:port, closed afterwards.
std::optional<HttpReply> sendRaw(int port, const std::string& request, std::chrono::milliseconds limit = replyLimit);
// GET path with Host and Connection: close.
std::optional<HttpReply> get(int port, const std::string& path, const std::string& extraHeaders = "",
                             std::chrono::milliseconds limit = replyLimit);

}  // namespace junction::testing
