// The block headers of a RAR 1.5 to 4.x volume ("RAR 4"), walked by
// `walk_rar4` (declared with the shared records in rar5.hpp) when
// `parse_headers` finds the RAR 4 signature: every block's CRC and size
// checked, file headers read into entries (64-bit sizes, names in RAR's own
// Unicode form, DOS and extended times), the other blocks kept as they are,
// and block headers encrypted with the password decrypted.
//
// The walk reads headers only, block by block with small reads (a RAR 4
// header is at most 65,535 bytes), and never the data of an entry.
//
// `rar::walk_rar4` is `parse_headers`' branch after the RAR 1.5-4 signature, on
// the same records: block CRCs (low 16 bits of the CRC-32), file headers with
// 64-bit sizes, names in RAR's Unicode form (`rar::rar4_name`), DOS times made
// exact by the extended time record (`rar::rar4_times`; the entry's `mtime` is
// its whole seconds, read in the local time zone as ZIP's DOS times are,
// through `archive::from_dos_time`), service and end blocks, and blocks
// encrypted after a main header that says so (AES-128 under the key and IV of
// each block's salt, cached for the set). RAR 4 records no password check, so a
// block that fails before one has decrypted to its CRC is `WrongPassword`. Both
// walks decide the set's header encryption through
// `rar::decide_header_encryption`. RAR 1.5-2.x blocks are read as UnRAR reads
// them: a main header holding the archive comment has its CRC over its own 13
// bytes, authenticity and signature blocks carry no CRC that is checked, and an
// old service block (Unix owners) always has a data length. Both walks end a
// whole volume without an end of archive header through `rar::volume_end`: a
// volume whose last file goes on in the next one (RAR 2.0 writes no end blocks)
// says by that that more follow; any other is recorded in
// `RarHeaders::end_missing`, which only the set's last volume may be. RAR 5
// extra records are skipped by their size; a time or version record whose
// contents do not read gives no value, as UnRAR takes it, and only a record
// that claims more than its area is an error. A file whose data runs past the
// end of that whole volume is recorded `cut_short` (`rar::file_past_end`) and
// ends the walk: the RAR reader then refuses extraction in place
// (`no_release_reason` says what is missing), its pass hands that file over as
// damaged data without asking UnRAR, and `--keep-archive` extracts the others.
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
