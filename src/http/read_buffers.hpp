#pragma once
// A worker's read buffers. A read takes one only while bytes are in it, so
// that idle connections and streams waiting for their next event hold none;
// busy connections reuse the buffers of the reads before them.
#include <cstddef>
#include <vector>

#include <boost/asio/execution_context.hpp>

#include "http/bytes.hpp"

namespace junction::http {

class ReadBuffers : public boost::asio::execution_context::service {
public:
    // Room for a usual head and a body of tens of KiB in one read, and for a
    // large body relayed in a quarter of the reads 16 KiB would take.
    static constexpr std::size_t bufferSize = 64 * 1024;
    static inline boost::asio::execution_context::id id;

    explicit ReadBuffers(boost::asio::execution_context& context) : service(context) {}
    static ReadBuffers& of(boost::asio::execution_context& context);

    // A buffer of bufferSize bytes, not zeroed: only the pages reads reach are touched.
    Bytes take();
    // Takes back a buffer that take() lent.
    void give(Bytes buffer);
    // A buffer take() lent is kept by its borrower, cut to the size of the
    // body it holds: it no longer counts as lent.
    void keptByBorrower() { --inUse_; }
    // Takes back a buffer kept so, grown to bufferSize bytes again.
    void returnKept(Bytes buffer);
    // Buffers lent and not given back yet.
    std::size_t inUse() const { return inUse_; }
    // Lets the spare buffers go, on a worker that has fallen quiet.
    void releaseSpares() { spares_.clear(); }

private:
    void shutdown() override {}
    void keepSpare(Bytes buffer);

    std::vector<Bytes> spares_;
    std::size_t inUse_ = 0;
};

}  // namespace junction::http
