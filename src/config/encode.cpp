// The written form of config.json: two-space indentation, fields in record
// order and empty optional members left out.
#include <fmt/format.h>

#include "config/config.hpp"
#include "log/json_text.hpp"

namespace junction::config {
namespace {

// Lays out nested objects and arrays: every member or element on its own
// line, closing brackets at the indentation of their opening line, and an
// empty container as {} or [] on one line.
class Writer {
public:
    // Moves the text out rather than copying it, so it belongs last, once the outermost object is
    // closed.
    std::string take() { return std::move(out_); }

    void beginObject() { open('{'); }
    void endObject() { close('}'); }
    void beginArray() { open('['); }
    void endArray() { close(']'); }

    // Starts a member; the value follows with one of the calls below.
    void key(std::string_view name) {
        // The separator belongs to the item that follows it, so callers never write commas
        // themselves.
        startItem();
        appendJsonString(out_, name);
        out_ += ": ";
    }
    // Starts an array element.
    void element() { startItem(); }

    void string(std::string_view text) { appendJsonString(out_, text); }
    void integer(std::int64_t value) { out_ += fmt::format("{}", value); }
    void boolean(bool value) { out_ += value ? "true" : "false"; }
    void null() { out_ += "null"; }

private:
    // The bracket goes straight after what is already there, a key or an element's indentation;
    // only the first item inside moves to a new line.
    void open(char bracket) {
        out_ += bracket;
        ++depth_;
        empty_ = true;
    }
    void close(char bracket) {
        // Lowered before the line break, so that the closing bracket lines up with the line that
        // opened the container. Each close needs its open: the depth is unsigned and would wrap
        // below zero.
        --depth_;
        if (!empty_) newline();
        out_ += bracket;
        // The container just closed is itself an item of the one around it, which therefore is not
        // empty. That is why one flag serves every depth and no stack is needed.
        empty_ = false;
    }
    // Puts the comma before the second and later items, so none trails after the last. With two
    // members, the first key finds empty_ true and writes only the line break; the second finds it
    // false and writes the comma first.
    void startItem() {
        if (!empty_) out_ += ',';
        newline();
        empty_ = false;
    }
    void newline() {
        out_ += '\n';
        // Two spaces per open container: a member of an object inside the outermost one is at
        // depth 2 and gets four.
        out_.append(2 * depth_, ' ');
    }

    std::string out_;
    std::size_t depth_ = 0;
    bool empty_ = true;  // nothing written yet in the innermost open container
};

// Zero counts as unset, so the written file does not tell an explicit 0 from a missing value. A
// negative number is still written.
void writeIntegerIfAny(Writer& w, std::string_view name, std::int64_t value) {
    if (value == 0) return;
    w.key(name);
    w.integer(value);
}

void writeStringIfAny(Writer& w, std::string_view name, std::string_view value) {
    if (value.empty()) return;
    w.key(name);
    w.string(value);
}

void writeBackend(Writer& w, const BackendConfig& backend) {
    w.beginObject();
    w.key("url");
    w.string(backend.URL);
    // Written even when it is 0, unlike the optional integer below.
    w.key("weight");
    w.integer(backend.Weight);
    if (backend.Disabled) {
        w.key("disabled");
        w.boolean(true);
    }
    if (!backend.Headers.empty()) {
        w.key("headers");
        w.beginObject();
        // An empty header value is still written, as "": only an empty map leaves the member out.
        for (const auto& [name, value] : backend.Headers) {  // std::map: ascending byte order
            w.key(name);
            w.string(value);
        }
        w.endObject();
    }
    writeIntegerIfAny(w, "max_in_flight", backend.MaxInFlight);
    w.endObject();
}

void writeBackends(Writer& w, const std::vector<BackendConfig>& backends) {
    w.beginArray();
    for (const auto& backend : backends) {
        // Has to come before writeBackend, which starts with a bare brace and relies on the comma
        // and indentation being there.
        w.element();
        writeBackend(w, backend);
    }
    w.endArray();
}

// A route always carries its backends: null when the list was absent.
void writeRouteBackends(Writer& w, const BackendList& backends) {
    w.key("backends");
    // A list that is present but empty becomes [], so it stays distinct from null in the file.
    if (backends)
        writeBackends(w, *backends);
    else
        w.null();
}

// The writeRoute overloads write members only; writeRoutesIfAny puts the braces around them.
void writeRoute(Writer& w, const RouteConfig& route) {
    w.key("prefix");
    w.string(route.Prefix);
    writeRouteBackends(w, route.Backends);
}

void writeRoute(Writer& w, const CookieRouteConfig& route) {
    w.key("cookie");
    w.string(route.Cookie);
    w.key("value");
    w.string(route.Value);
    writeRouteBackends(w, route.Backends);
}

void writeRoute(Writer& w, const BodyRouteConfig& route) {
    w.key("field");
    w.string(route.Field);
    w.key("value");
    w.string(route.Value);
    writeRouteBackends(w, route.Backends);
}

// The element type picks the writeRoute overload, so another kind of route needs only an overload
// of its own, declared before this template is used.
template <class Route>
void writeRoutesIfAny(Writer& w, std::string_view name, const std::vector<Route>& routes) {
    if (routes.empty()) return;
    w.key(name);
    w.beginArray();
    for (const auto& route : routes) {
        w.element();
        w.beginObject();
        writeRoute(w, route);
        w.endObject();
    }
    w.endArray();
}

// An empty list drops the key altogether here, where writeRouteBackends would write [] for it.
void writeBackendsIfAny(Writer& w, const std::vector<BackendConfig>& backends) {
    if (backends.empty()) return;
    w.key("backends");
    writeBackends(w, backends);
}

void writeIntegersIfAny(Writer& w, std::string_view name, const std::vector<std::int64_t>& values) {
    if (values.empty()) return;
    w.key(name);
    w.beginArray();
    for (auto value : values) {
        w.element();
        w.integer(value);
    }
    w.endArray();
}

// Both paths once either is set, so that a missing one shows.
void writeTlsIfAny(Writer& w, const TlsConfig& tls) {
    if (tls.empty()) return;
    w.key("tls");
    w.beginObject();
    w.key("cert_file");
    w.string(tls.CertFile);
    w.key("key_file");
    w.string(tls.KeyFile);
    w.endObject();
}

void writeListener(Writer& w, const ListenerConfig& listener) {
    w.beginObject();
    // The one member every listener has, written even when the address is empty; the rest appear
    // only when set.
    w.key("listen");
    w.string(listener.Listen);
    writeBackendsIfAny(w, listener.Backends);
    writeRoutesIfAny(w, "routes", listener.Routes);
    writeRoutesIfAny(w, "cookie_routes", listener.CookieRoutes);
    writeRoutesIfAny(w, "body_routes", listener.BodyRoutes);
    writeStringIfAny(w, "balance", listener.Balance);
    writeIntegersIfAny(w, "retry_statuses", listener.RetryStatuses);
    writeIntegerIfAny(w, "response_timeout_seconds", listener.ResponseTimeoutSeconds);
    writeIntegerIfAny(w, "queue_seconds", listener.QueueSeconds);
    writeTlsIfAny(w, listener.Tls);
    w.endObject();
}

}  // namespace

// The order of the calls is the order of the members in the file. The text ends at the closing
// brace, with no line break after it.
std::string encodeConfig(const Config& cfg) {
    Writer w;
    w.beginObject();
    w.key("cooldown_seconds");
    w.integer(cfg.CooldownSeconds);
    // Always present: with all three settings empty, nothing is written between the brackets and
    // the member reads "proxy": {}.
    w.key("proxy");
    w.beginObject();
    writeStringIfAny(w, "https_proxy", cfg.Proxy.HTTPSProxy);
    writeStringIfAny(w, "http_proxy", cfg.Proxy.HTTPProxy);
    writeStringIfAny(w, "no_proxy", cfg.Proxy.NoProxy);
    w.endObject();
    if (!cfg.Listeners.empty()) {
        w.key("listeners");
        w.beginArray();
        for (const auto& listener : cfg.Listeners) {
            w.element();
            writeListener(w, listener);
        }
        w.endArray();
    }
    writeStringIfAny(w, "listen", cfg.Listen);
    writeBackendsIfAny(w, cfg.Backends);
    w.endObject();
    return w.take();
}

}  // namespace junction::config
