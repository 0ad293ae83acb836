#include "support.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace junction::testing {
namespace {

std::string readFile(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Reads into `buffer` until `complete` says a message is whole, the peer
// closes, or the deadline passes. False on time-out.
bool readUntil(int fd, std::string& buffer, const std::function<bool(const std::string&)>& complete,
               std::chrono::steady_clock::time_point deadline) {
    char chunk[16384];
    while (!complete(buffer)) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return true;  // closed: whatever arrived is the message
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    return true;
}

bool isChunked(const std::string& head) {
    return lowered(head).find("\r\ntransfer-encoding: chunked") != std::string::npos;
}

// Decodes a chunked body; nullopt while incomplete.
std::optional<std::string> dechunk(std::string_view data) {
    std::string out;
    while (true) {
        auto eol = data.find("\r\n");
        if (eol == std::string_view::npos) return std::nullopt;
        std::size_t size = std::strtoul(std::string(data.substr(0, eol)).c_str(), nullptr, 16);
        data.remove_prefix(eol + 2);
        if (size == 0) {
            auto end = data.find("\r\n\r\n");
            if (data.substr(0, 2) == "\r\n" || end != std::string_view::npos) return out;
            return std::nullopt;
        }
        if (data.size() < size + 2) return std::nullopt;
        out.append(data.substr(0, size));
        data.remove_prefix(size + 2);
    }
}

}  // namespace

long contentLength(const std::string& head) {
    auto lower = lowered(head);
    auto at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return -1;
    return std::strtol(head.c_str() + at + 17, nullptr, 10);
}

int listenOnLoopback(int port, int* boundPort) {
    int fd = bindLoopback(port);
    if (fd < 0 || ::listen(fd, 128) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    *boundPort = ntohs(addr.sin_port);
    return fd;
}

TempDir::TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("junction-test-" + std::to_string(rd()));
    std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& name, const std::string& content) const {
    std::ofstream(path_ / name, std::ios::binary) << content;
}

std::string TempDir::read(const std::string& name) const { return readFile(path_ / name); }

int connectLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

Subprocess::Subprocess(const TempDir& dir, const std::string& program, std::vector<std::string> args,
                       std::map<std::string, std::string> env, const std::string& logName, const std::string& inputName,
                       int stderrFd) {
    logFile_ = dir.path() / logName;
    pid_ = ::fork();
    if (pid_ == 0) {
        if (::chdir(dir.path().c_str()) != 0) ::_exit(127);
        int log = ::open(logFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(stderrFd >= 0 ? stderrFd : log, STDERR_FILENO);
        ::dup2(log, STDOUT_FILENO);
        if (!inputName.empty()) ::dup2(::open(inputName.c_str(), O_RDONLY), STDIN_FILENO);
        for (const auto& [key, value] : env) ::setenv(key.c_str(), value.c_str(), 1);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execvp(program.c_str(), argv.data());
        ::_exit(127);
    }
}

Subprocess::~Subprocess() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    // A sanitizer build reports a fault in the log (and most often aborts):
    // the test that ran it fails with the report, even when the requests it
    // sent were answered.
    auto text = log();
    if (text.find("Sanitizer") != std::string::npos || text.find("runtime error:") != std::string::npos)
        ADD_FAILURE() << "junction's log holds a sanitizer report:\n" << text;
}

void Subprocess::signal(int number) const { ::kill(pid_, number); }

std::string Subprocess::log() const {
    // junction writes its lines from a thread of its own, a moment after the
    // answers they tell of: the log is read once it has stopped growing.
    std::string seen = readFile(logFile_);
    for (int i = 0; i < 40; ++i) {
        std::this_thread::sleep_for(20ms);
        std::string now = readFile(logFile_);
        if (now == seen) break;
        seen = std::move(now);
    }
    return seen;
}

namespace {

std::string junctionBinary() {
    const char* binary = std::getenv("JUNCTION_BINARY");
    if (!binary || !*binary) throw std::runtime_error("JUNCTION_BINARY is not set");
    return binary;
}

}  // namespace

JunctionProcess::JunctionProcess(const TempDir& dir, std::vector<std::string> args,
                                 std::map<std::string, std::string> env, int stderrFd)
    : Subprocess(dir, junctionBinary(), std::move(args), std::move(env), "junction.log", "", stderrFd) {}

bool Subprocess::waitForLog(const std::string& text, std::chrono::milliseconds limit) const {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (readFile(logFile_).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(10ms);
    }
    return readFile(logFile_).find(text) != std::string::npos;
}

std::optional<int> Subprocess::waitExit(std::chrono::milliseconds limit) {
    if (status_) return status_;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
}

FakeBackend::FakeBackend(std::string name, Responder respond) : name_(std::move(name)), respond_(std::move(respond)) {
    listenFd_ = listenOnLoopback(0, &port_);
    acceptor_ = std::thread([this] {
        while (!stopping_) {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) continue;
            std::lock_guard lock(mu_);
            connections_.emplace_back([this, fd] { serve(fd); });
        }
    });
}

FakeBackend::~FakeBackend() {
    stopping_ = true;
    acceptor_.join();
    ::close(listenFd_);
    std::vector<std::thread> connections;
    {
        std::lock_guard lock(mu_);
        connections.swap(connections_);
    }
    for (auto& t : connections) t.join();
}

std::string FakeBackend::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RawRequest> FakeBackend::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::string FakeBackend::okResponse(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Serves one connection, keep-alive, until the peer closes or the backend stops.
void FakeBackend::serve(int fd) {
    std::string buffer;
    while (!stopping_) {
        auto headComplete = [](const std::string& b) { return b.find("\r\n\r\n") != std::string::npos; };
        auto deadline = std::chrono::steady_clock::now() + 100ms;
        readUntil(fd, buffer, headComplete, deadline);
        auto headEnd = buffer.find("\r\n\r\n");
        if (headEnd == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            char probe;
            if (::poll(&p, 1, 0) > 0 && ::recv(fd, &probe, 1, MSG_PEEK) <= 0) break;  // closed
            continue;
        }
        RawRequest request{buffer.substr(0, headEnd + 4), ""};
        buffer.erase(0, headEnd + 4);
        long length = contentLength(request.head);
        if (isChunked(request.head)) {
            readUntil(
                fd, buffer, [](const std::string& b) { return dechunk(b).has_value(); },
                std::chrono::steady_clock::now() + 5s);
            request.body = dechunk(buffer).value_or("");
            buffer.clear();
        } else if (length > 0) {
            auto whole = [length](const std::string& b) { return b.size() >= static_cast<std::size_t>(length); };
            readUntil(fd, buffer, whole, std::chrono::steady_clock::now() + 5s);
            request.body = buffer.substr(0, static_cast<std::size_t>(length));
            buffer.erase(0, std::min(buffer.size(), static_cast<std::size_t>(length)));
        }
        {
            std::lock_guard lock(mu_);
            requests_.push_back(request);
        }
        std::string response = respond_ ? respond_(request) : okResponse(name_);
        if (response.empty()) break;  // the responder asks to drop the connection
        ::send(fd, response.data(), response.size(), MSG_NOSIGNAL);
    }
    ::close(fd);
}

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

int countOf(const std::string& text, const std::string& part) {
    int count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

Connection::~Connection() {
    if (fd_ >= 0) ::close(fd_);
}

bool Connection::send(std::string_view bytes) const {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

void Connection::finishSending() const { ::shutdown(fd_, SHUT_WR); }

bool Connection::readUntil(std::string_view text, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (received.find(text) == std::string::npos) {
        if (!readSome(deadline)) return false;
    }
    return true;
}

bool Connection::readUntilClosed(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!closed_) {
        if (!readSome(deadline) && !closed_) return false;
    }
    return true;
}

bool Connection::readSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[4096];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
        closed_ = true;
        return false;
    }
    received.append(buffer, static_cast<std::size_t>(n));
    return true;
}

ScriptedBackend::ScriptedBackend(std::function<void(Connection&)> script, int connections) {
    listenFd_ = listenOnLoopback(0, &port_);
    acceptor_ = std::thread([this, script = std::move(script), connections] {
        for (int i = 0; i < connections; ++i) {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 10'000) <= 0) return;
            served_.emplace_back([script, fd = ::accept(listenFd_, nullptr, nullptr)] {
                Connection peer(fd);
                if (peer.readUntil("\r\n\r\n")) script(peer);
            });
        }
    });
}

ScriptedBackend::~ScriptedBackend() {
    acceptor_.join();
    for (auto& thread : served_) thread.join();
    ::close(listenFd_);
}

std::string ScriptedBackend::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

ScriptedBackend twoEventsBackend(const std::atomic<bool>& firstEventSeen) {
    return ScriptedBackend([&firstEventSeen](Connection& proxy) {
        proxy.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: 22\r\n\r\ndata: one\n\n");
        // The second event leaves only once the first has reached the client.
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!firstEventSeen && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        proxy.send("data: two\n\n");
    });
}

std::optional<HttpReply> sendRaw(int port, const std::string& request, std::chrono::milliseconds limit) {
    int fd = connectLoopback(port);
    if (fd < 0) return std::nullopt;
    auto reply = exchange(fd, request, limit);
    ::close(fd);
    return reply;
}

bool holdsWholeReply(const std::string& bytes, bool toHead) {
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string h = bytes.substr(0, end + 4);
    if (toHead || h.starts_with("HTTP/1.1 1") || h.starts_with("HTTP/1.1 204") || h.starts_with("HTTP/1.1 304"))
        return true;
    if (isChunked(h)) return dechunk(std::string_view(bytes).substr(end + 4)).has_value();
    long length = contentLength(h);
    return length >= 0 && bytes.size() >= end + 4 + static_cast<std::size_t>(length);
}

std::optional<HttpReply> parseReply(const std::string& bytes) {
    auto end = bytes.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    HttpReply reply;
    reply.head = bytes.substr(0, end + 4);
    reply.status = std::atoi(reply.head.c_str() + 9);
    std::string rest = bytes.substr(end + 4);
    reply.body = isChunked(reply.head) ? dechunk(rest).value_or(rest) : rest;
    return reply;
}

std::optional<HttpReply> exchange(int fd, const std::string& request, std::chrono::milliseconds limit) {
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    auto deadline = std::chrono::steady_clock::now() + limit;
    const bool head = request.starts_with("HEAD ");
    std::string buffer;
    bool finished = readUntil(
        fd, buffer, [head](const std::string& b) { return holdsWholeReply(b, head); }, deadline);
    if (!finished) return std::nullopt;
    return parseReply(buffer);
}

std::optional<HttpReply> get(int port, const std::string& path, const std::string& extraHeaders,
                             std::chrono::milliseconds limit) {
    return sendRaw(
        port, "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraHeaders + "Connection: close\r\n\r\n", limit);
}

}  // namespace junction::testing
