#pragma once
// Reading a whole file: config.json, and the certificate files it names.
#include <string>

#include "log/error.hpp"

namespace junction {

// The file's bytes. Errors name the file and the system's reason: "open
// config.json: No such file or directory", "read certs: Is a directory".
Result<std::string> readWholeFile(const std::string& name);

}  // namespace junction
