// The configuration decoder on arbitrary documents. What it accepts must
// survive the written form: encoding it and decoding that again gives the
// same configuration, so an upload that was accepted is read back unchanged
// from config.json.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace junction::config;
    auto decoded = decodeConfig(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!decoded) return 0;
    std::string written = encodeConfig(*decoded);
    auto reread = decodeConfig(written);
    if (!reread) {
        std::fprintf(stderr, "the written form does not decode: %s\n%s\n", reread.error().message().c_str(),
                     written.c_str());
        std::abort();
    }
    if (!(*reread == *decoded)) {
        std::fprintf(stderr, "the written form decodes to another configuration:\n%s\n%s\n", written.c_str(),
                     encodeConfig(*reread).c_str());
        std::abort();
    }
    return 0;
}
