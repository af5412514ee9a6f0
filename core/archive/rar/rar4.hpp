// The block headers of a RAR 1.5 to 4.x volume ("RAR 4"), walked by
// `walk_rar4` (declared with the shared records in rar5.hpp) when
// `parse_headers` finds the RAR 4 signature: every block's CRC and size
// checked, file headers read into entries (64-bit sizes, names in RAR's own
// Unicode form, DOS and extended times), the other blocks kept as they are,
// and block headers encrypted with the password decrypted.
//
// The walk reads headers only, block by block with small reads (a RAR 4
// header is at most 65,535 bytes), and never the data of an entry.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "core/archive/rar/rar5.hpp"
#include "core/archive/unit.hpp"

namespace kestrune::inline archive::rar {

// A RAR 4 name field as text: UTF-8 (invalid bytes as U+FFFD), or with
// `unicode` (file flag 0x0200) the ASCII part, a zero and the encoded
// UTF-16 form after it.
std::string rar4_name(std::span<const uint8_t> field, bool unicode);

// The times of a RAR 4 file or service header: the DOS time, made exact by
// the extended time record when the header has one. A record that runs past
// the header gives the times it holds in full and no more.
struct Rar4Times {
  std::optional<Time> mtime, ctime, atime;
};
Rar4Times rar4_times(std::span<const uint8_t> header);

}  // namespace kestrune::inline archive::rar
