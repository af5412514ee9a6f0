#include "core/archive/tar/bid.hpp"

#include <cstring>
#include <string_view>

#include "core/archive/tar/tar.hpp"

namespace kestrune::inline archive::tar {

bool bid(std::span<const uint8_t> head) {
  if (head.size() <= 262 || std::memcmp(head.data() + 257, "ustar", 5) != 0) return false;
  // A ZIP's first local header, with a long name or extra field, can hold
  // "ustar" at 257 as well; a tar header that starts like one still sums up.
  if (std::memcmp(head.data(), "PK\x03\x04", 4) == 0)
    return checksum_matches(std::string_view(reinterpret_cast<const char*>(head.data()), head.size()));
  return true;
}

}  // namespace kestrune::inline archive::tar
