#pragma once
// A guard against JSON that nests too deeply: copying or writing out such a document
// recurses once per level and can exhaust the thread's stack.
#include <cstddef>
#include <string_view>

namespace vesk::services {

// Deeper than any document the portal exchanges, far below what the stack can take.
inline constexpr std::size_t kMaxJsonNesting = 512;

// Whether the JSON text opens more than `limit` arrays or objects inside each other
// (brackets inside strings do not count). Works on any text, valid JSON or not.
bool json_nesting_exceeds(std::string_view text, std::size_t limit = kMaxJsonNesting);

}  // namespace vesk::services
