#pragma once
// Transparent gzip: a gzip-encoded response handed on decompressed.
#include <memory>

#include "http/round_tripper.hpp"

namespace junction::outbound {

// Wraps a response whose Content-Encoding is gzip: its body is inflated
// piece by piece as it is read, and Content-Encoding and Content-Length are
// removed since they describe the compressed bytes.
std::unique_ptr<http::BackendResponse> decompressGzip(std::unique_ptr<http::BackendResponse> compressed);

}  // namespace junction::outbound
