#pragma once
#include <string>

namespace networks {

// A new random (version 4, RFC 4122 variant) UUID in its standard text form: 36
// characters, upper-case hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by
// hyphens. Its 122 random bits come from the system's random source at every call.
std::string createUUIDString();

}  // namespace networks
