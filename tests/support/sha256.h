// The hash that identifies member data in the member tables, taken from the
// system's crypto library (not built into Windows test programs).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Lower-case hex SHA-256 of the bytes.
std::string Sha256Hex(const std::vector<uint8_t>& bytes);
