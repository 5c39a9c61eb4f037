#pragma once
// Texts of the library's status codes, shared by every implementation.
#include <cstdint>

namespace tov::transcribe {
const char* status_text(int32_t status);  // nullptr for an unknown code
}
