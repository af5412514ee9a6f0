#include "core/archive/tar/bid.hpp"

#include <cstring>

namespace kestrune::inline archive::tar {

bool bid(std::span<const uint8_t> head) { return head.size() > 262 && std::memcmp(head.data() + 257, "ustar", 5) == 0; }

}  // namespace kestrune::inline archive::tar
