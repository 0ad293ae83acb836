/*
 * Gathers the figures of the running process from /proc, sysconf and getrlimit. The stat files are
 * required and yield nothing at all when missing, while the descriptor figures stay at 0 if they
 * cannot be had. The start time joins two sources: the boot time and the process's ticks since
 * boot.
 */
#include "metrics/process.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace junction::metrics {
namespace {

// Reads up to the end of the stream, as files in /proc do not report their size beforehand.
std::optional<std::string> readProcFile(const char* path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The time the machine booted, from /proc/stat's "btime" line.
std::optional<double> bootTime() {
    auto stat = readProcFile("/proc/stat");
    if (!stat) return std::nullopt;
    // The leading line feed ties the match to the start of a line; the 7 below is the length of
    // this search text.
    auto at = stat->find("\nbtime ");
    if (at == std::string::npos) return std::nullopt;
    return std::stod(stat->substr(at + 7));
}

}  // namespace

std::optional<ProcessFigures> processFigures() {
    auto stat = readProcFile("/proc/self/stat");
    auto boot = bootTime();
    if (!stat || !boot) return std::nullopt;
    // The fields after the command name, which may hold spaces and parentheses.
    auto afterName = stat->rfind(')');
    if (afterName == std::string::npos) return std::nullopt;
    // Skips the parenthesis and the space after it, so that fields[0] is field 3.
    std::istringstream rest(stat->substr(afterName + 2));
    std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
    // Counted from the state field (3 in proc(5)): utime 14, stime 15, starttime 22, rss 24.
    auto field = [&](std::size_t number) { return std::stod(fields.at(number - 3)); };
    // Fields 3 to 24 make 22 entries. The check has to come before the first call of field(),
    // whose at() would throw.
    if (fields.size() < 22) return std::nullopt;

    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    ProcessFigures figures;
    figures.cpuSeconds = (field(14) + field(15)) / ticks;
    // With a boot time of 1000, 500 ticks and 100 ticks a second, the start is 1005.
    figures.startTime = *boot + field(22) / ticks;
    figures.residentBytes = field(24) * static_cast<double>(::sysconf(_SC_PAGESIZE));

    std::error_code ec;
    // The error code overloads keep an unreadable directory from throwing; the loop then just
    // ends.
    for (std::filesystem::directory_iterator fd("/proc/self/fd", ec), end; !ec && fd != end; fd.increment(ec))
        ++figures.openDescriptors;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) figures.maxDescriptors = static_cast<double>(limit.rlim_cur);
    return figures;
}

}  // namespace junction::metrics
