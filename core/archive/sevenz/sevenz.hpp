// The 7z reader: the header read and checked before anything is cut, one
// unit per solid block (and one for the files in no block), the checks that
// protect each block, and the decoding pass that hands a block's files on
// in order, each checked against its CRC-32.
//
// Our own container code. `sevenz_header` parses the signature header and the
// header from bytes in memory, every count and size checked against the bytes
// left and the archive's length before it sizes anything; a failure carries a
// `sevenz::HeaderError` whose kind `sevenz::explain_error` words. Its
// `sevenz::HeaderWriter` writes a plain header over blocks taken as they stand
// from a read one (`push_raw_block`: coders, pack streams, sizes, CRCs, and the
// files with data in them; an inconsistent block is refused), and
// `sevenz::signature_header` the 32 bytes that point at it; restore uses both.
// The reader (`sevenz::open_sevenz`) reads the header (decoding an encoded or
// encrypted one as a block), makes the checks extraction in place needs before
// anything is cut (the header after all packed data, every pack stream taken by
// a block, no deletion records, every coder one it decodes), and makes one unit
// per block with data, plus one unit of the files in no block (empty files and
// folders) at the end of the packed data. A coder id of up to 8 bytes is read
// as 7-Zip reads it, a big-endian number (`Coder::id` holds it without leading
// zero bytes, so an empty id is Copy's 00). A file the header leaves unnamed
// gets `sevenz::default_name` of the first volume's path (the archive's name
// without ".7z" or its last extension, as 7-Zip names it) when the header is
// read, so listing, extraction, the journal and a restore's new header all see
// that name. Header failures that are damage (a checksum, an inconsistent or
// unreadable header, an encoded header that does not decode) are `Damaged`
// (exit status 4); a header that a password decrypted and that then fails is
// `WrongPassword`, so no other failure mentions a password. Its pass decodes a
// block once and hands the files on in order, each read through a reader that
// checks its CRC-32 at its last byte, and drains what the consumer left unread
// so that every CRC is checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/archive/decode.hpp"
#include "core/archive/io/storage.hpp"
#include "core/archive/reader.hpp"
#include "core/archive/sevenz/header.hpp"
#include "core/archive/sevenz/walk.hpp"
#include "core/archive/unit.hpp"
#include "core/base/errors.hpp"

namespace kestrune::inline archive::sevenz {

inline constexpr std::string_view INCONSISTENT =
    "this 7z archive's header is inconsistent, so the archive is damaged. Copy or download it again; 7-Zip may still "
    "extract the entries it can read";

// The unit of the files that lie in no block.
inline constexpr uint64_t NO_BLOCK = UINT64_MAX;

// Where each block's packed data starts, and where all packed data ends.
struct BlockStarts {
  std::vector<uint64_t> starts;
  uint64_t end = 0;
};
Result<BlockStarts> check_header(const Header& header);

// The name 7-Zip gives a file the header leaves unnamed: the archive's file
// name (of a numbered set, without its number) without its ".7z" or, failing
// that, its last extension; a name without one gets "~" instead.
std::string default_name(const std::filesystem::path& archive);

// The entry record of a file; none when its name would leave the destination.
std::optional<archive::UnitEntry> entry_record(const File& file);

// "7-Zip, or the program that created it,", "7-Zip ZS" or "7-Zip".
std::string_view tool_for_method(std::optional<std::string_view> method);
// A short phrase for a reading error of the header or a block.
std::string explain_error(const Error& e);

// How many LZMA2 decoder threads a unit gets when `requested` are asked for.
uint32_t thread_budget(uint32_t requested, uint64_t unit_bytes, uint64_t packed_bytes, uint64_t blocks);

// Why a block has no plain LZMA2 data, numbered as the restart report's
// reasons.
enum class NoLzma2 : uint8_t { Lzma = 0, Filter = 1, Bcj2 = 2, Encrypted = 3, OtherMethod = 4, Invalid = 5 };
// Where the block's LZMA2 data lies, or why it has none of its own.
std::variant<Lzma2Data, NoLzma2> lzma2_data(const Header& header, size_t block);
// The block's files in order with the CRC each must have; none when a
// file's record cannot be made.
std::optional<std::vector<BlockFile>> block_files(const Header& header, size_t block);
// Whether the journal's resume point fits the archive: the unit it names is
// trimmed of the entries extracted before it.
Result<void> check_journal_point(archive::UnitTable& units, const Header& header,
                                 const storage::ArchiveStorage& storage,
                                 const std::shared_ptr<const storage::SavedTail>& tail, const stream::Resume& resume);

struct Opened {
  archive::UnitTable units;
  std::unique_ptr<archive::ArchiveReader> reader;
  uint64_t data_end = 0;
};

// The header of a partly extracted archive, its cut end served from the
// saved tail; an encrypted header is PasswordNeeded without the password,
// WrongPassword with another. `encrypted`: set to whether it was.
Result<Header> read_saved_header(const storage::ArchiveStorage& storage, std::shared_ptr<const storage::SavedTail> tail,
                                 const std::optional<std::string>& password = std::nullopt, bool* encrypted = nullptr);

// Reads and checks the archive (kind "7z"); `tail` is the saved end of a
// resumed run, `resume` its restart point.
Result<Opened> open_sevenz(storage::StoragePtr storage, std::shared_ptr<const storage::SavedTail> tail,
                           const stream::Resume* resume, std::optional<std::string> password);

}  // namespace kestrune::inline archive::sevenz
