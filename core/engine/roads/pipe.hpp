// The pipe road, which a tar (plain or compressed) arriving on standard
// input takes. The stream is read once, front to back: every entry is checked
// and written as it arrives, nothing is journaled, and nothing already at an
// entry's path is replaced, so running the same command again adds only what
// is missing.
//
// Files are written without a name beneath folder descriptors of an
// OutputRoot and named once flushed; where the system cannot do that they are
// written under a working name of their own and renamed without replacing.
// Links and folder metadata wait for the end of the stream.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/archive/codec/codecs.hpp"
#include "core/archive/reader.hpp"
#include "core/base/errors.hpp"
#include "core/base/sha.hpp"
#include "core/base/worker.hpp"
#include "core/fs/output_root.hpp"
#include "core/records/folders.hpp"
#include "core/records/journal_record.hpp"

namespace kestrune::inline engine::roads::pipe {

namespace fs = std::filesystem;

// The disk filled while a stream was extracted; `text` says what was written.
struct NoSpace {
  std::string text;
};
struct Damaged {};  // wraps
std::string error_text(const NoSpace&);
std::string error_debug(const NoSpace&);
std::string error_text(const Damaged&);
std::string error_debug(const Damaged&);

enum class StreamKind : uint8_t { Tar = 0, Gzip = 1, Bzip2 = 2, Xz = 3, Zstd = 4 };

// "tar", "tar.gz", "tar.bz2", "tar.xz", "tar.zst".
std::string_view kind_word(StreamKind k);

// How many bytes the start check looks at.
inline constexpr size_t START_BYTES = 6;

// What the first bytes of standard input are, or the sentence that refuses them.
Result<StreamKind> check_stdin_start(std::span<const uint8_t> first);

// Whether the first 512 bytes form a header whose checksum adds up (unsigned sum).
bool is_tar_header(std::string_view bytes);

// The decoded stream: the first bytes again, then the rest of the input,
// through the decoder of the kind; every member, stream or frame in turn.
class DecodedStream {
 public:
  virtual ~DecodedStream() = default;
  // Up to out.size() decoded bytes; 0 at the end (which sets `ended`).
  Result<size_t> read(std::span<uint8_t> out);
  bool ended() const { return ended_; }

 protected:
  virtual Result<size_t> read_decoded(std::span<uint8_t> out) = 0;

 private:
  bool ended_ = false;
};

// The stream over `rest` after `first`; "starting the zstd decoder" and the
// like when a decoder cannot be made.
Result<std::unique_ptr<DecodedStream>> open_stream(StreamKind kind, std::string first, codecs::Source rest);

// What a run did, for its report.
struct Tally {
  uint64_t files = 0;
  uint64_t bytes = 0;
  uint64_t folders = 0;
  uint64_t links = 0;
  std::vector<std::string> kept;
  std::vector<std::string> working_name_skips;
  std::vector<archive::PassedOver> passed_over;  // folders whose path leaves the destination
  std::vector<std::string> links_not_made;
  std::vector<std::string> links_copied;
  std::vector<std::string> folders_not_set;
};

// One run's state, from the first entry to the end of its finishing step.
struct Run {
  fs::path destination;
  uint64_t reserve = 0;
  // Unnamed mode when set; named working files otherwise.
  std::optional<platform::OutputRoot> root;
  Tally tally;

  // Filled while the entries are written, used by the finishing step.
  struct Seen {
    std::string path;
    std::string kind;  // the kind word; empty for a folder
  };
  std::map<std::string, std::vector<Seen>> seen;                       // by case-folded path
  std::map<std::string, std::optional<folders::Folder>> folders_made;  // by relative path
  std::vector<journal::Link> links;                                    // in stream order
  std::set<std::string> written;                                       // named mode
  struct Digest {
    std::optional<uint32_t> mode;
    std::optional<archive::Time> mtime;
    // Only where a hard link to the file might have to be a checked copy:
    // on a file system that gives no birth times.
    std::optional<sha::Digest> sha;
  };
  std::map<std::string, Digest> digests;  // unnamed mode
  // Unnamed files written and not yet named: a batch of them shares one flush
  // of the file system, and each gets its name only after that flush.
  struct Pending {
    platform::Fd fd;
    std::string path;
    uint64_t size = 0;
    Digest digest;
  };
  std::vector<Pending> pending;
  uint64_t pending_bytes = 0;
  // The batch before, flushed on a thread of its own while this one is
  // written; its files are named once that flush has returned.
  std::vector<Pending> flushing;
  // The free space last read and what was written since: one lookup serves
  // the files of a batch.
  std::optional<uint64_t> free_read;
  uint64_t written_since_read = 0;
  struct Identity {
    platform::StatxIdentity id;
    std::optional<int> pin;  // index into `pins`
  };
  std::map<std::string, Identity> identities;  // unnamed mode
  std::vector<platform::Fd> pins;
  // Where `flushing` is flushed. Last, so that a flush still running ends
  // before anything else goes.
  std::unique_ptr<Worker> flusher;
};

// Reads the tar's entries from the stream and writes each one; stops at the
// end marker or where the stream ends (which drain_after_end then reports).
// Every file written whole has its name when it returns, even on failure,
// unless the flush before naming failed.
Result<void> extract_tar_entries(DecodedStream& stream, Run& run);

// Reads the stream to its end after the tar's end marker, so that the
// decoder checks it whole.
Result<void> drain_after_end(DecodedStream& stream, StreamKind kind);

// Makes the links and gives the folders made their mode and time.
Result<void> finish_extraction(Run& run);

// The error with what the run had extracted and kept before it, when anything.
Error note_partial_extraction(const Error& err, const Run& run);

// Whether a component is named like a working folder: ".kestrune-pipe-" and
// 16 hexadecimal digits.
bool is_working_folder_name(std::string_view rel);

// The suffix of a named working file: ".kestrune-pipe-" and 16 random
// hexadecimal digits, so that no file of the user's can be taken for one.
std::string working_suffix();

}  // namespace kestrune::inline engine::roads::pipe
