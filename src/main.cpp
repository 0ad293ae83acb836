// junction: load config.json, build the Proxy, log what is served, and run
// one HTTP server per listener until a signal stops the process (SIGHUP
// reloads config.json) or a server fails.
#include <signal.h>

#include <cstdio>
#include <cstdlib>

#include "admin/admin.hpp"
#include "admin/stats.hpp"
#include "config/config.hpp"
#include "frame_memory.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "http/worker.hpp"
#include "log/logger.hpp"
#include "outbound/idle_connections.hpp"
#include "outbound/transport.hpp"
#include "routing/snapshot.hpp"
#include "server/command_line.hpp"
#include "server/graceful_stop.hpp"
#include "server/proxy.hpp"
#include "server/signals.hpp"
#include "server/startup_log.hpp"

using namespace junction;

namespace {

server::Options parseOrExit(int argc, char** argv) {
    auto parsed = server::parseCommandLine(std::vector<std::string>(argv, argv + argc));
    if (auto* exit = std::get_if<server::CommandLineExit>(&parsed)) {
        std::fputs(exit->message.c_str(), exit->toStandardOutput ? stdout : stderr);
        std::exit(exit->status);
    }
    return std::get<server::Options>(parsed);
}

// The -listen override lives in memory only; config.json is not rewritten.
void applyListenOverride(config::Config& cfg, const std::string& listen) {
    if (listen.empty()) return;
    if (cfg.Listeners.empty())
        cfg.Listeners.push_back({.Listen = listen});
    else
        cfg.Listeners.front().Listen = listen;
}

// -check: what start-up would refuse short of a bind that fails; nothing is bound.
[[noreturn]] void exitAfterCheck(const server::Proxy& proxy) {
    for (const auto& listener : proxy.listeners())
        if (auto checked = http::ListeningSocket::checkAddress(listener.listen()); !checked)
            log::fatalf("listener {}: {}", listener.listen(), checked.error().message());
    log::line("configuration ok");
    log::exitProcess(0);
}

std::string adminPassword() {
    const char* value = std::getenv("JUNCTION_ADMIN_PASSWORD");
    return value ? value : "";
}

}  // namespace

int main(int argc, char** argv) {
    server::Signals signals;  // before any thread starts
    auto options = parseOrExit(argc, argv);
    http::raiseOpenFileLimit();

    auto cfg = options.check ? config::loadConfig() : config::loadOrInitConfig();
    if (!cfg) log::fatal(cfg.error().message());
    applyListenOverride(*cfg, options.listen);

    auto proxy = server::NewProxy(std::move(*cfg));
    if (!proxy) log::fatal(proxy.error().message());
    if (options.check) exitAfterCheck(**proxy);
    if (!options.accessLog.empty())
        if (auto opened = log::openAccessLog(options.accessLog); !opened) log::fatal(opened.error().message());
    // The live figures of /ruv/stats: the last five minutes, a reading every
    // five seconds, the first one now.
    admin::StatsSampler sampler(admin::readCounters, std::chrono::seconds(5), 60,
                                {metrics::durationBucketBounds.begin(), metrics::durationBucketBounds.end()});
    auto admin = admin::adminHandlers(**proxy, sampler, adminPassword());

    http::Workers workers;
    workers.limitBodies(options.maxBodySize);
    outbound::limitIdleConnections(options.maxIdle, options.maxIdlePerHost);
    // What the transport and the frame allocator keep for reuse on a worker
    // goes, too, when the worker falls quiet.
    for (std::size_t i = 0; i < workers.size(); ++i) {
        auto& context = workers.at(i).context;
        workers.at(i).memoryReturn.alsoRelease([&context] {
            outbound::IdleConnections::of(context).releaseSpares();
            releaseKeptBlocks();
        });
    }
    // Every worker serves with its own copy of the snapshot in force.
    (*proxy)->publishTo([&workers](std::shared_ptr<const routing::Snapshot> snapshot) {
        workers.runOnEach([snapshot] { routing::LocalSnapshot::install(snapshot); });
    });

    log::printf("starting {} listener(s)", (*proxy)->listeners().size());
    auto snapshot = (*proxy)->snapshot();
    std::vector<std::unique_ptr<http::ListeningSocket>> servers;
    for (const auto& listener : (*proxy)->listeners()) {
        const std::string& address = listener.listen();
        auto router = std::make_shared<http::Router>();
        router->handle("/",
                       [&listener](http::ResponseWriter& w, http::Request& r) { return listener.ServeHTTP(w, r); });
        for (const auto& [pattern, handler] : admin) router->handle(pattern, handler);

        auto bound = http::ListeningSocket::bind(workers, address);
        if (!bound) log::fatalf("listener {}: {}", address, bound.error().message());
        // Only once bound, so that the admin address logged is one that answers.
        server::logListener(*snapshot->tables[listener.index()]);
        // Each connection is accepted with the certificate of the snapshot its worker holds then.
        (*bound)->start([router](http::ResponseWriter& w, http::Request& r) { return router->serve(w, r); },
                        [address](const Error& e) { log::fatalf("listener {}: {}", address, e.message()); },
                        [&listener] { return routing::LocalSnapshot::lease()->tables[listener.index()]->tls; });
        servers.push_back(std::move(*bound));
    }
    workers.start();

    int signal = signals.wait();
    for (; signal == SIGHUP; signal = signals.wait()) server::reloadFromFile(**proxy);
    sampler.stop();  // the figures hold still while the process drains
    server::stopGracefully(signal, servers, workers, signals, options.drain);
}
