#include "common/free_port.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

namespace junction::testing {
namespace {

bool bindable(int port) {
    int fd = bindLoopback(port);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

int bindLoopback(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Ports handed out for a later bind lie below the system's ephemeral range,
// from which every socket bound to port 0 (fake backends of parallel tests,
// the proxy's own outbound connections) takes its port: such a socket can
// never take a port between the moment it is handed out and its bind. Among
// test processes, a port is claimed by a lock on a file named after it,
// held until the process ends. Ports 26000-27999 are the browser tests'; the benchmarks use 28000 and up.
int freePort() {
    constexpr int first = 20000, last = 25999;
    const auto locks = std::filesystem::temp_directory_path() / "junction-test-ports";
    std::filesystem::create_directories(locks);
    static std::mt19937 pick{std::random_device{}()};
    std::uniform_int_distribution<int> inRange(first, last);
    for (int tries = 0; tries < 1000; ++tries) {
        const int port = inRange(pick);
        const auto lockPath = locks / std::to_string(port);
        int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        if (lock < 0) continue;
        if (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
            ::close(lock);
            continue;
        }
        if (!bindable(port)) {
            ::close(lock);  // taken by something that is not a test
            continue;
        }
        return port;  // the lock stays held: its descriptor is left open
    }
    throw std::runtime_error("no free port to reserve");
}

}  // namespace junction::testing
