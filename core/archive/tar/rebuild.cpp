#include "core/archive/tar/rebuild.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <string_view>

namespace kestrune::inline archive::tar {

namespace {

void put_octal(uint8_t* field, size_t width, uint64_t value) {
  // width - 1 digits and a NUL.
  for (size_t i = width - 1; i-- > 0;) {
    field[i] = static_cast<uint8_t>('0' + (value & 7));
    value >>= 3;
  }
  field[width - 1] = 0;
}

// The largest time eleven octal digits hold.
constexpr int64_t MAX_OCTAL_TIME = (int64_t{1} << 33) - 1;

// A time octal digits do not hold (before 1970, or too far ahead), as GNU
// tar writes it: big-endian two's complement behind a marking first byte.
void put_base256(uint8_t* field, size_t width, int64_t value) {
  int64_t rest = value;
  for (size_t i = width; i-- > 1;) {
    field[i] = static_cast<uint8_t>(rest & 0xFF);
    rest >>= 8;
  }
  field[0] = value < 0 ? 0xFF : 0x80;
}

std::array<uint8_t, 512> gnu_header(std::string_view name, char type, uint64_t size, std::string_view link,
                                    uint32_t mode = 0644, int64_t mtime = 0) {
  std::array<uint8_t, 512> h{};
  // An empty view may hold no pointer, which memcpy must not be given.
  if (!name.empty()) std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  put_octal(h.data() + 100, 8, mode & 07777);
  put_octal(h.data() + 108, 8, 0);
  put_octal(h.data() + 116, 8, 0);
  put_octal(h.data() + 124, 12, size);
  if (mtime >= 0 && mtime <= MAX_OCTAL_TIME) put_octal(h.data() + 136, 12, static_cast<uint64_t>(mtime));
  else put_base256(h.data() + 136, 12, mtime);
  h[156] = static_cast<uint8_t>(type);
  if (!link.empty()) std::memcpy(h.data() + 157, link.data(), std::min<size_t>(link.size(), 100));
  std::memcpy(h.data() + 257, "ustar  ", 8);  // the GNU magic and version, NUL-ended
  std::memset(h.data() + 148, ' ', 8);
  uint64_t sum = 0;
  for (uint8_t b : h) sum += b;
  put_octal(h.data() + 148, 7, sum);
  h[155] = ' ';
  return h;
}

void append_long_name(std::vector<uint8_t>& out, char type, std::string_view text) {
  const auto h = gnu_header("././@LongLink", type, text.size() + 1, {});
  out.insert(out.end(), h.begin(), h.end());
  out.insert(out.end(), text.begin(), text.end());
  out.push_back(0);
  out.resize((out.size() + 511) / 512 * 512, 0);
}

}  // namespace

Result<std::vector<uint8_t>> kept_links_index(const std::vector<KeptLink>& kept_links) {
  std::vector<uint8_t> out;
  for (const KeptLink& l : kept_links) {
    if (l.path.empty() || l.target.empty() || l.path.find('\0') != std::string::npos ||
        l.target.find('\0') != std::string::npos)
      return fail(
          Error("the link has no name a tar header can hold").context("writing the tar entry for '{}'", l.path));
    if (l.target.size() >= 100) append_long_name(out, 'K', l.target);
    if (l.path.size() >= 100) append_long_name(out, 'L', l.path);
    const auto h = gnu_header(l.path, '1', 0, l.target, l.mode.value_or(0644), l.mtime.value_or(0));
    out.insert(out.end(), h.begin(), h.end());
  }
  out.insert(out.end(), 1024, 0);
  return out;
}

Result<NewLayout> rebuild_layout(const std::vector<KeptLink>& kept_links) {
  return NewLayout{TRY(kept_links_index(kept_links)), {}, false};
}

}  // namespace kestrune::inline archive::tar
