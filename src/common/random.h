// Random identifiers from the operating system's generator (OpenSSL).
#pragma once

#include <string>

namespace zorvane {

// A random UUID version 4, hyphenated, lower case (36 characters).
std::string new_uuid_v4();

}  // namespace zorvane
