/*
 * Extracts a tar, plain or compressed, that arrives on standard input and can be read only once,
 * front to back. The first bytes choose the kind in check_stdin_start, open_stream turns the input
 * into a DecodedStream, and extract_tar_entries walks the headers and writes files as their data
 * comes past. Links and folder modes are collected in Run and applied by finish_extraction, once
 * the entries are through. Run also selects the way files are written: with run.root set they are
 * unnamed files, named in batches after a shared flush; without it each gets a working name and is
 * renamed. drain_after_end belongs after a successful extract_tar_entries, as it relies on where
 * that stopped reading.
 */
#include "core/engine/roads/pipe.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/archive/codec/cursor_ahead.hpp"
#include "core/archive/filter/bzip2.hpp"
#include "core/archive/filter/pipe_blocks.hpp"
#include "core/archive/filter/zstd.hpp"
#include "core/archive/tar/tar.hpp"
#include "core/base/arith.hpp"
#include "core/base/display_text.hpp"
#include "core/base/hex.hpp"
#include "core/base/thresholds.hpp"
#include "core/engine/errors.hpp"
#include "core/engine/extraction_run.hpp"
#include "core/engine/links.hpp"
#include "core/engine/open.hpp"
#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline engine::roads::pipe {

namespace {

constexpr size_t SKIP_PIECE = 8192;
constexpr size_t COPY_MIN = 8192;
constexpr size_t COPY_MAX = 1048576;
// Each pin is a descriptor held until finish_extraction, so their number is capped here as well as
// by the descriptor budget in may_pin.
constexpr size_t MAX_PINS = 65536;
constexpr size_t AHEAD_PIECE = 262144;
// What the xz blocks read from a pipe may hold at once, compressed and
// decoded: less than decoding ahead in an archive holds, since the pipe's
// compressed bytes are held too, and the reading ahead of the writes and the
// mappings kept for reuse come on top; so a run stays within 256 MB.
constexpr uint64_t XZ_PIPE_MEMORY = uint64_t{144} << 20;
// Compared with >=, so a component of 255 bytes passes and one of 256 is refused.
constexpr size_t MAX_COMPONENT = 256;
constexpr size_t MAX_FULL_PATH = 4081;
// working_suffix adds 16 hex digits to this prefix and is_working_folder_name looks for exactly
// that shape, so the two must change together.
constexpr std::string_view WORKING_FOLDER_PREFIX = ".kestrune-pipe-";
// More than wording: read_entries compares a parse error's message with this text to tell a
// damaged header from the refusal of an entry.
constexpr std::string_view HEADERS = "reading the tar headers";
constexpr std::string_view NOT_A_TAR =
    "standard input is not a tar archive, or a compressed one ({}). Pipe a tar, .tar.gz, .tar.bz2, .tar.xz or .tar.zst "
    "in";
constexpr std::string_view PIPE_REFUSAL =
    "standard input is {}, which cannot be extracted from a pipe. Save it to a file first, then run `kestrune extract "
    "FILE`, which extracts it in place";

// Marks the failure by type, so that callers can tell a broken stream from other errors without
// looking at the text.
Error damaged(std::string text) { return Error::wrap(archive::Damaged{}, Error(std::move(text))); }

// A decoder's refusal of what it does not support is no damage of the stream.
Error damaged_unless_unsupported(const Error& err, std::string text) {
  if (holds<Unsupported>(err)) return err;
  return damaged(std::move(text));
}

// Entry names come from the stream and may hold control characters, so they pass through here
// before they reach a message.
std::string shown(std::string_view rel) { return display_text::escape_controls_lossy(fs::path(std::string(rel))); }

// ---- Decoded streams ----

// The first bytes again, then the rest of the input.
codecs::Source source_after(std::string first, codecs::Source rest) {
  // A call never mixes the two sources: it gives what is left of `first`, even if that is less
  // than asked for. With 6 first bytes and a buffer of 4, the calls return 4, then 2, and only
  // then is `rest` read.
  return [first = std::move(first), at = size_t{0},
          rest = std::move(rest)](std::span<uint8_t> out) mutable -> Result<size_t> {
    if (at < first.size()) {
      size_t n = std::min(out.size(), first.size() - at);
      std::memcpy(out.data(), first.data() + at, n);
      at += n;
      return n;
    }
    return rest(out);
  };
}

class PlainStream final : public DecodedStream {
 public:
  PlainStream(std::string first, codecs::Source rest) : input_(source_after(std::move(first), std::move(rest))) {}

 protected:
  Result<size_t> read_decoded(std::span<uint8_t> out) override { return input_(out); }

 private:
  codecs::Source input_;
};

// A decoded stream as a cursor of data pieces, for the cursor that decodes
// ahead of its caller.
class StreamAsCursor final : public stream::StreamCursor {
 public:
  explicit StreamAsCursor(std::unique_ptr<DecodedStream> inner) : inner_(std::move(inner)), buf_(AHEAD_PIECE) {}

  Result<stream::CursorEvent> next(size_t limit) override {
    // The caller's limit can ask for less than a full piece but never for more than the buffer
    // holds.
    size_t n = TRY(inner_->read(std::span(buf_).first(std::min(limit, buf_.size()))));
    if (n == 0) return stream::CursorEvent{stream::EndEvent{}};
    // The event points into buf_ and does not own its bytes, so they last only until the next call
    // overwrites them.
    return stream::CursorEvent{stream::DataEvent{std::span<const uint8_t>(buf_.data(), n)}};
  }
  // A pipe cannot be read a second time, so there is no position to start again from.
  Result<stream::Resume> resume_point() override { return fail("a stream from a pipe has no restart points"); }
  std::optional<uint64_t> byte_position() const override { return std::nullopt; }

 private:
  std::unique_ptr<DecodedStream> inner_;
  std::vector<uint8_t> buf_;
};

// The bytes of a cursor's data pieces, read as a decoded stream.
class AheadStream final : public DecodedStream {
 public:
  explicit AheadStream(std::unique_ptr<stream::StreamCursor> cursor) : cursor_(std::move(cursor)) {}

 protected:
  Result<size_t> read_decoded(std::span<uint8_t> out) override {
    // The next piece is asked for only when the last is wholly copied out, because asking makes
    // the old span invalid. It is a loop since a piece may be empty, and done_ keeps the cursor
    // from being called again after its end.
    while (at_ == piece_.size()) {
      if (done_) return size_t{0};
      stream::CursorEvent ev = TRY(cursor_->next(AHEAD_PIECE));
      if (auto* d = std::get_if<stream::DataEvent>(&ev)) {
        piece_ = d->bytes;
        at_ = 0;
      } else {
        done_ = true;
      }
    }
    size_t n = std::min(out.size(), piece_.size() - at_);
    std::memcpy(out.data(), piece_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::unique_ptr<stream::StreamCursor> cursor_;
  std::span<const uint8_t> piece_;  // valid until the cursor's next call
  size_t at_ = 0;
  bool done_ = false;
};

using DecoderFactory = Result<std::unique_ptr<codecs::Decoder>> (*)();

// Units (gzip members, bzip2 or xz streams, zstd frames) decoded one after
// the other as one stream; xz allows zero padding in fours between streams.
class ChainedStream final : public DecodedStream {
 public:
  // `first` must fit into the 65536 bytes buf_ starts with, as it is copied to the front. The
  // first decoder comes ready made, so a failure to create it shows when the stream is opened and
  // not at the first read.
  ChainedStream(StreamKind kind, DecoderFactory make, std::unique_ptr<codecs::Decoder> first_decoder, std::string first,
                codecs::Source rest)
      : kind_(kind), make_(make), decoder_(std::move(first_decoder)), rest_(std::move(rest)), buf_(65536) {
    std::memcpy(buf_.data(), first.data(), first.size());
    len_ = first.size();
  }

 protected:
  Result<size_t> read_decoded(std::span<uint8_t> out) override {
    if (out.empty()) return size_t{0};
    for (;;) {
      // Without a decoder the stream stands between two units: either the input is over, or the
      // next unit's first bytes decide what happens.
      if (!decoder_) {
        if (pos_ == len_) {
          if (input_ended_) {
            if (padding_ % 4 != 0) return fail(codecs::damaged("the xz stream padding is not a multiple of 4 bytes"));
            return size_t{0};
          }
          TRY(refill());
          continue;
        }
        if (kind_ == StreamKind::Xz) {
          while (pos_ < len_ && buf_[pos_] == 0) ++pos_, ++padding_;
          if (pos_ == len_) continue;
          if (padding_ % 4 != 0) return fail(codecs::damaged("the xz stream padding is not a multiple of 4 bytes"));
        }
        // A false answer is the regular end: member_follows has by then read the input to its end,
        // so later calls find no bytes left and return zero again.
        if (kind_ == StreamKind::Gzip && !TRY(member_follows())) return size_t{0};
        padding_ = 0;
        decoder_ = TRY(make_());
      }
      // New input is fetched only when the buffer is used up. After the input has ended the
      // decoder is still called, with an empty span, so that it can hand out what it holds back.
      if (pos_ == len_ && !input_ended_) TRY(refill());
      codecs::Step s = TRY(decoder_->step(std::span<const uint8_t>(buf_.data() + pos_, len_ - pos_), out));
      pos_ += s.consumed;
      // Dropped before the produced bytes are returned, so the next call starts between units even
      // when a unit's last step gave output.
      if (s.finished) decoder_.reset();
      // Zero means the end to the reader, so a step that only took input, or only finished a unit,
      // goes round again instead of returning.
      if (s.produced) return s.produced;
      if (s.finished || s.consumed) continue;
      // The decoder neither took nor gave anything and no more input can come, so the unit is cut
      // off. With input still to come, the refill below adds to the bytes the decoder could not
      // use yet.
      if (input_ended_) return fail(codecs::ends_early(kind_word(kind_)));
      TRY(refill());
    }
  }

 private:
  // What follows a whole gzip member, as in a file: another member, zero
  // padding to the end, or bytes that are no compressed data, counted to the
  // end of the input.
  Result<bool> member_follows() {
    while (len_ - pos_ < 3 && !input_ended_) TRY(refill());
    // Taken after the reads above, since refill moves the bytes and may reallocate the buffer.
    const uint8_t* b = buf_.data() + pos_;
    if (len_ - pos_ >= 3 && b[0] == 0x1F && b[1] == 0x8B && b[2] == 8) return true;
    // The offset in the whole input, noted before pos_ moves. refill adds pos_ to dropped_ as it
    // sets pos_ to zero, so such sums stay right across refills. If a member ends at byte 1000 and
    // 20 other bytes follow, the error tells 20 bytes at 1000.
    const uint64_t at = dropped_ + pos_;
    bool zeros = true;
    for (;;) {
      for (; pos_ < len_; ++pos_) zeros = zeros && buf_[pos_] == 0;
      if (input_ended_) break;
      TRY(refill());
    }
    if (zeros) return false;
    return fail(codecs::trailing_data(dropped_ + len_ - at, at, "gzip"));
  }

  // Moves the unread bytes to the front and reads behind them. With pos_ at 65000 and len_ at
  // 65536, 536 bytes move and 65000 are free. The buffer doubles only when it is full of unread
  // bytes; without that the read would get an empty span, and its zero would pass for the end of
  // the input.
  Result<void> refill() {
    std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
    len_ -= pos_;
    dropped_ += pos_;
    pos_ = 0;
    if (len_ == buf_.size()) buf_.resize(buf_.size() * 2);
    size_t got = TRY(rest_(std::span<uint8_t>(buf_.data() + len_, buf_.size() - len_)));
    if (got == 0) input_ended_ = true;
    len_ += got;
    return {};
  }

  StreamKind kind_;
  DecoderFactory make_;
  std::unique_ptr<codecs::Decoder> decoder_;
  codecs::Source rest_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0, len_ = 0;
  uint64_t dropped_ = 0;  // input bytes before buf_[0]
  uint64_t padding_ = 0;
  bool input_ended_ = false;
};

Result<std::unique_ptr<codecs::Decoder>> make_zstd() { return codecs::zstd(); }

// bzip2 or xz blocks, or zstd frames, decoded side by side on workers, handed on in order.
template <class Walker>
class Blocks final : public DecodedStream {
 public:
  template <class... Limits>
  Blocks(codecs::Source input, StreamKind kind, Limits... limits)
      : walker_(std::move(input), std::string(kind_word(kind)), limits...) {}

 protected:
  Result<size_t> read_decoded(std::span<uint8_t> out) override { return walker_.read(out); }

 private:
  Walker walker_;
};

// ---- Reading the entries ----

// At most the entry's data from the stream.
class EntryReader {
 public:
  EntryReader(DecodedStream& stream, uint64_t size) : stream_(stream), left_(size) {}
  // Cutting the request to left_ keeps a caller from reading into the padding or the next header.
  // Zero is returned both at the entry's end and when the stream stops early, so callers that need
  // the whole entry must compare the byte count.
  Result<size_t> read(std::span<uint8_t> buf) {
    if (left_ == 0 || buf.empty()) return size_t{0};
    if (buf.size() > left_) buf = buf.first(static_cast<size_t>(left_));
    size_t n = TRY(stream_.read(buf));
    left_ -= n;
    consumed_ += n;
    return n;
  }
  uint64_t consumed() const { return consumed_; }

 private:
  DecodedStream& stream_;
  uint64_t left_;
  uint64_t consumed_ = 0;
};

Error decode_error(const Error& err, std::string_view rel) {
  return damaged_unless_unsupported(
      err, text::format("the stream does not decode inside '{}' ({})", shown(rel), display(err)));
}

// What the entry reader leaves of the entry is passed over.
Result<void> discard(EntryReader& data, std::string_view rel) {
  std::vector<uint8_t> piece(SKIP_PIECE);
  for (;;) {
    // A stream that stops early also ends this loop without an error; read_entries notices it,
    // because consumed() then stays below what the entry takes in the tar.
    auto n = data.read(piece);
    if (!n) return fail(decode_error(n.error(), rel));
    if (*n == 0) return {};
  }
}

// Only a full disk becomes NoSpace, which note_partial_extraction later recognises by type; other
// errors pass through unchanged.
Error no_space_or(const Error& err, std::string_view rel) {
  if (io_kind(err) == IoKind::StorageFull)
    return Error::of(NoSpace{text::format("the disk filled while '{}' was written", shown(rel))});
  return err;
}

// Turns a failure below the destination into a text the user can act on. The cases are told apart
// by type, by errno, and by the kind of errors that carry no errno; whatever fits none of them
// goes on through no_space_or.
Error explain_create_error(const Error& err, const fs::path& destination, std::string_view rel) {
  const fs::path full = destination / std::string(rel);
  if (holds<NoUnnamedFiles>(err))
    return Error(text::format(
        "{} is on a file system that cannot create a file without a name, which is how `extract -` writes files on "
        "Linux once it has started that way; extraction stopped. Extract into a folder on another file system",
        full));
  if (os_errno(err) == ENOTDIR)
    return Error(
        text::format("something on the way to {} is in the way and is not a folder; extraction stopped", full));
  // The output root's own signals carry a relative folder path and no errno.
  if (!err.os_errno() && err.own_kind() == IoKind::InvalidData)
    return Error(text::format("another folder took the place of {} while the stream was extracted; extraction stopped",
                              destination / err.message()));
  if (!err.os_errno() && err.own_kind() == IoKind::Unsupported)
    return Error(text::format(
        "{} is a separate volume that Kestrune cannot extract a stream into safely together with {}. Extract into it "
        "separately",
        destination / err.message(), destination));
  return no_space_or(err, rel).context("creating {}", full);
}

std::vector<std::string> ancestors_of(std::string_view rel) {
  std::vector<std::string> out;
  // For 'a/b/c' this gives 'a' and 'a/b', outermost first and without the path itself; a name with
  // no slash has no ancestors.
  for (size_t i = rel.find('/'); i != rel.npos; i = rel.find('/', i + 1)) out.emplace_back(rel.substr(0, i));
  return out;
}

// Runs before anything is created for the entry, so a refused name leaves nothing behind on the
// disk.
Result<void> check_entry_name(std::string_view rel, const fs::path& destination) {
  size_t start = 0;
  // Visits the components by offsets. For 'a/bb' they are 0 to 1 and 2 to 4; then start becomes 5,
  // which is past the size of 4, and the loop ends.
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == rel.npos) end = rel.size();
    if (end - start >= MAX_COMPONENT)
      return fail("'{}' cannot be created at this location: {}; extraction stopped", shown(rel),
                  "the name is longer than this file system allows");
    start = end + 1;
  }
  // Measured with the destination in front, so the same archive may fit in one folder and be
  // refused in a deeper one.
  if ((destination / std::string(rel)).native().size() > MAX_FULL_PATH)
    return fail("'{}' would have a full path longer than this system allows; extraction stopped", shown(rel));
  if (auto suffix = find_working_file_name(rel))
    return fail("'{}' uses a name ending in {}, which Kestrune gives a file while it writes it; extraction stopped",
                shown(rel), *suffix);
  // Only links on the way to the entry matter here: writing through one could put the file outside
  // the destination.
  if (auto link = check_parent_chain(destination, rel))
    return fail("'{}' is a link, and '{}' would be written through it; extraction stopped", shown(*link), shown(rel));
  return {};
}

// The empty word stands for a folder, and check_entry_conflicts tests for it to tell folders from
// everything else.
std::string_view kind_word_of(archive::EntryKind k) {
  switch (k) {
    case archive::EntryKind::File:
      return "a file";
    case archive::EntryKind::Link:
      return "a symbolic link";
    case archive::EntryKind::HardLink:
      return "a hard link";
    default:
      return "";
  }
}

// Remembers the paths of the archive, with the folders they imply, and refuses entries that cannot
// stand together. After 'a/b', 'a' is on record as a folder, so a file 'a' is refused; after a
// file 'a', 'a/b' is refused because its ancestor is a file. A folder may come up any number of
// times.
Result<void> check_entry_conflicts(Run& run, const archive::UnitEntry& entry) {
  struct Item {
    std::string path;
    std::string kind;  // empty: a folder
    bool ancestor;
  };
  std::vector<Item> items;
  for (std::string& a : ancestors_of(entry.path)) items.push_back({std::move(a), "", true});
  items.push_back({entry.path, std::string(kind_word_of(entry.kind)), false});
  for (const Item& item : items) {
    // Paths that differ only in case share one key, so one lookup finds both the exact repeats and
    // the near ones. Bytes that are not valid UTF-8 cannot be folded and stand as they are.
    std::string key = text::is_valid_utf8(item.path) ? fold_case(item.path) : item.path;
    auto& records = run.seen[key];
    bool same = false;
    for (const Run::Seen& r : records) {
      if (r.path == item.path) {
        same = true;
        if (r.kind.empty() && item.kind.empty()) break;
        if (!item.ancestor && !item.kind.empty() && !r.kind.empty())
          return fail("'{}' appears more than once in the archive; extraction refused", shown(item.path));
        if (!item.ancestor && !item.kind.empty())
          return fail("'{}' is {}, but the archive has a folder at that location before it; extraction refused",
                      shown(item.path), item.kind);
        if (!item.ancestor)
          return fail("'{}' is both {} and a folder in the archive; extraction refused", shown(item.path), r.kind);
        return fail("'{}' is {}, but '{}' requires a folder at that location; extraction refused", shown(item.path),
                    r.kind, shown(entry.path));
      }
    }
    // A folder already on record under this spelling is not added again, which keeps the list to
    // one record for each spelling.
    if (same) continue;
    for (const Run::Seen& r : records) {
      // Two folders whose names fold alike pass. When either one is not a folder, as with the
      // files 'README' and 'readme', the destination's own rules decide, and if they pass, both
      // spellings go on record.
      if (!item.kind.empty() || !r.kind.empty()) {
        // Names that fold alike: the destination must keep them apart.
        CaseIndex index;
        index.folders.emplace(platform::split_parent(item.path).first, std::make_pair(r.path, item.path));
        TRY(check_name_collisions(index, run.destination));
        break;
      }
    }
    records.push_back({item.path, item.kind});
  }
  return {};
}

// ---- Folders ----

void note_made(Run& run, const std::string& rel) {
  // An empty value means that the run made the folder but no entry has given its mode and time
  // yet. An existing record stays, so what an entry set is not lost.
  if (!run.folders_made.contains(rel)) run.folders_made.emplace(rel, std::nullopt);
}

Result<void> make_folders(Run& run, const std::string& rel) {
  if (rel.empty()) return {};
  if (run.root) {
    std::vector<std::string> created;
    auto dir = run.root->folder(rel, true, &created);
    // Recorded before the error is looked at, so folders made on the way to a failure are known
    // too.
    for (const std::string& c : created) note_made(run, c);
    if (!dir) return fail(explain_create_error(dir.error(), run.destination, rel));
    return {};
  }
  // Named mode: up to the first folder that exists, then down creating.
  std::vector<std::string> missing;
  // With only 'a' there, 'a/b/c' puts 'a/b/c' and 'a/b' on the list and stops at 'a'; the list is
  // then walked backwards, so each parent exists before its child is made.
  std::string at = rel;
  for (;;) {
    const fs::path full = run.destination / at;
    struct stat st {};
    // lstat does not follow links, so a symbolic link to a folder counts as something in the way.
    if (::lstat(full.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return fail("{} is in the way and is not a folder", full);
      break;
    }
    if (errno != ENOENT) return fail(Error::last_os_error().context("checking {}", full));
    missing.push_back(at);
    size_t slash = at.rfind('/');
    if (slash == at.npos) break;
    at.resize(slash);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const fs::path full = run.destination / *it;
    if (::mkdir(full.c_str(), 0777) == 0) {
      // Only a mkdir that succeeded marks the folder as this run's. If another process made it
      // first, EEXIST is accepted and the folder's mode and time are left alone.
      note_made(run, *it);
    } else if (errno != EEXIST) {
      return fail(no_space_or(Error::last_os_error(), *it).context("creating {}", full));
    }
  }
  return {};
}

// ---- Files ----

Result<void> flush_file(int fd, const fs::path& full) {
  int r;
  r = platform::retry_eintr([&] { return ::fsync(fd); });
  if (r != 0) return fail(Error::last_os_error().context("flushing {}", full));
  return {};
}

// Without `flush`, the caller flushes the file (with its batch) before it names it.
Result<void> copy_entry_data(EntryReader& data, const archive::UnitEntry& entry, int fd, const fs::path& full,
                             sha::Hasher* hasher, bool flush = true) {
  // The buffer follows the entry's size within bounds: an entry of 100 bytes gets 8192, one of
  // 300000 gets just that, and one of 5 MB gets 1048576 and is copied in rounds.
  std::vector<uint8_t> buf(static_cast<size_t>(std::clamp<uint64_t>(entry.size, COPY_MIN, COPY_MAX)));
  uint64_t written = 0;
  for (;;) {
    auto n = data.read(buf);
    if (!n) return fail(decode_error(n.error(), entry.path));
    if (*n == 0) break;
    if (auto w = platform::write_all(fd, std::span<const uint8_t>(buf.data(), *n)); !w) {
      if (io_kind(w.error()) == IoKind::StorageFull) return fail(no_space_or(w.error(), entry.path));
      return fail(std::move(w.error()).context("writing {}", full));
    }
    if (hasher) hasher->update(buf.data(), *n);
    written += *n;
  }
  // The reader returns zero for a stream that stopped as well as for a finished entry; only the
  // count tells them apart.
  if (written < entry.size)
    return fail(damaged(text::format("the stream ended inside '{}', so it was cut off", shown(entry.path))));
  if (entry.mtime) {
    // Set after the last write, which would otherwise replace the time. UTIME_OMIT leaves the
    // access time as it is.
    struct timespec times[2] = {{0, UTIME_OMIT}, {entry.mtime->sec, static_cast<long>(entry.mtime->nsec)}};
    if (::futimens(fd, times) != 0) return fail(Error::last_os_error());
  }
  // Changing the mode last does not hinder the copy, even for a read-only mode, as the descriptor
  // is already open for writing. It still comes before the flush, so the flush covers it.
  TRY(platform::set_mode_fd(fd, entry.mode));
  if (!flush) return {};
  return flush_file(fd, full);
}

bool may_pin(const Run& run, const platform::StatxIdentity& id) {
  // Pins, cached folders and the files of both batches each hold a descriptor, so all count
  // against the budget, with 4 to spare. Only files without a birth time are pinned: the open
  // descriptor keeps their inode number from being given to another file.
  const size_t open = run.pins.size() + run.root->cached() + run.pending.size() + run.flushing.size();
  return !id.has_btime && run.pins.size() < MAX_PINS && open + 4 < run.root->budget();
}

// The unnamed file named `rel`; false when something took the name first.
Result<bool> link_into_place(Run& run, int fd, const std::string& rel) {
  // The link is made only if the name is free. False is no failure: the caller lists the path as
  // kept and the file already there stays untouched.
  const fs::path full = run.destination / rel;
  if (auto linked = run.root->link_tmpfile_at(rel, fd); !linked) {
    if (io_kind(linked.error()) == IoKind::AlreadyExists) return false;
    return fail(no_space_or(linked.error(), rel).context("giving {} its name", full));
  }
  // Without its identity the file keeps its name, and no hard link is made to it.
  if (auto id = platform::statx_of(fd)) {
    // Read after the file has its name, because linking changes the ctime that same_file_now
    // compares later.
    Run::Identity record{*id, std::nullopt};
    if (may_pin(run, *id)) {
      std::string path = platform::proc_fd_path(fd);
      int pin;
      // O_PATH opens a second descriptor through /proc, which refers to the file without reading
      // it and lasts after the batch has closed its own. If this fails, the record has no pin and
      // the target is looked up by name.
      pin = platform::retry_eintr([&] { return ::open(path.c_str(), O_PATH | O_CLOEXEC); });
      if (pin >= 0) {
        run.pins.emplace_back(pin);
        // Kept as an index, so it stays right when the vector grows; pins are only appended until
        // finish_extraction clears them all.
        record.pin = static_cast<int>(run.pins.size() - 1);
      }
    }
    run.identities[rel] = record;
  }
  return true;
}

// How many unnamed files a batch holds open: the batch size of the archive
// roads, within what the descriptor budget leaves beside the batch still
// being flushed.
size_t batch_files(const Run& run) {
  // With a budget of 100, 20 cached folders, no pins and 30 files being flushed, 58 count as used
  // and the batch may hold 42. It is at least 1, so files still get written when the budget is
  // spent.
  const size_t used = run.root->cached() + run.pins.size() + run.flushing.size() + 8;
  const size_t room = run.root->budget() > used ? run.root->budget() - used : 1;
  return std::max<size_t>(1, std::min<size_t>(room, static_cast<size_t>(thresholds().batch_units)));
}

// Each file of a flushed batch gets its name.
Result<void> name_flushed(Run& run, std::vector<Run::Pending> batch) {
  // The flush has settled what the batch really takes on the disk, so check_free_space reads the
  // figure afresh for the next file.
  run.free_read.reset();
  for (Run::Pending& p : batch) {
    bool named = TRY(link_into_place(run, p.fd.get(), p.path));
    if (!named) {
      // Something else took the name while the batch was written. The unnamed file disappears when
      // its descriptor is closed with the batch.
      run.tally.kept.push_back(p.path);
      continue;
    }
    // Recorded only for files that got their name, so finish_unnamed makes no hard link to a file
    // that was kept.
    run.digests[p.path] = p.digest;
    ++run.tally.files;
    run.tally.bytes += p.size;
  }
  return {};
}

Error flush_failed(Run& run, Error e) {
  // After a failed flush nothing more is named.
  run.pending.clear();
  // With the pending list empty too, the name_pending call that extract_tar_entries makes on its
  // way out finds nothing to name.
  run.pending_bytes = 0;
  return std::move(e).context("flushing the files written into {}", run.destination);
}

// Waits for the flush of the batch handed over last, then names its files:
// no name is given to a file before its bytes are on the disk.
Result<void> settle_flushing(Run& run) {
  if (!run.flusher || !run.flusher->posted()) return {};
  // Taken out of Run before the wait, so an error leaves no files in run.flushing that a later
  // call might name.
  std::vector<Run::Pending> batch = std::move(run.flushing);
  run.flushing.clear();
  std::optional<Result<void>> synced = run.flusher->wait();
  // An empty result means that the thread gave no answer at all, while an error inside it is the
  // flush's own; neither shows that the bytes reached the disk.
  if (!synced) return fail(flush_failed(run, Error("the thread flushing the files stopped unexpectedly")));
  if (!*synced) return fail(flush_failed(run, std::move(synced->error())));
  return name_flushed(run, std::move(batch));
}

// The files written since the last batch share one flush of the file
// system, on a thread of its own while the next batch is written; the
// batch before is named first.
Result<void> hand_pending(Run& run) {
  // At most one batch is being flushed at a time, so the earlier one must be settled before
  // run.flushing takes the next.
  TRY(settle_flushing(run));
  if (run.pending.empty()) return {};
  run.flushing = std::move(run.pending);
  run.pending.clear();
  run.pending_bytes = 0;
  // The destination is copied into the function, as it runs on another thread while this one goes
  // on changing Run.
  auto flush = [where = run.destination] { return platform::sync_file_system(where); };
  if (!run.flusher) run.flusher = std::make_unique<Worker>();
  if (run.flusher->post(flush)) return {};
  // Without a thread the flush happens here.
  std::vector<Run::Pending> batch = std::move(run.flushing);
  run.flushing.clear();
  if (Result<void> synced = flush(); !synced) return fail(flush_failed(run, std::move(synced.error())));
  return name_flushed(run, std::move(batch));
}

// Every file written so far flushed and named.
Result<void> name_pending(Run& run) {
  // Handing over names the batch before and starts the flush of the last one; the second call
  // waits for that and names it.
  TRY(hand_pending(run));
  return settle_flushing(run);
}

Result<void> write_unnamed_file(Run& run, EntryReader& data, const archive::UnitEntry& entry) {
  const fs::path full = run.destination / entry.path;
  const std::string parent = platform::split_parent(entry.path).first;
  // The parent must exist first, because the unnamed file is created in it and later linked there,
  // on the same volume.
  TRY(make_folders(run, parent));
  auto fd = run.root->create_tmpfile_in(parent);
  if (!fd)
    return fail(explain_create_error(fd.error(), run.destination, entry.path).context("creating a file for {}", full));
  // With birth times a hard link is made to the file itself, never to a
  // copy checked by its digest: hashing every file cost more than writing it.
  std::optional<sha::Hasher> hasher;
  if (!run.root->birth_times_in(parent)) hasher.emplace();
  // Not flushed one by one: hand_pending flushes the whole batch before any of its files is named.
  TRY(copy_entry_data(data, entry, fd->get(), full, hasher ? &*hasher : nullptr, false));
  std::optional<sha::Digest> sha;
  if (hasher) sha = hasher->finish();
  // The open descriptor moves into the list and is the only hold on the file until it has a name.
  // The digest is left empty where the folder's volume keeps birth times.
  run.pending.push_back({std::move(*fd), entry.path, entry.size, Run::Digest{entry.mode, entry.mtime, sha}});
  run.pending_bytes += entry.size;
  // Either limit closes the batch: the number of files, for the descriptors they hold, or their
  // bytes, for how much waits without a name.
  if (run.pending.size() >= batch_files(run) || run.pending_bytes >= thresholds().restart_interval)
    TRY(hand_pending(run));
  return {};
}

Result<void> write_named_file(Run& run, EntryReader& data, const archive::UnitEntry& entry) {
  const fs::path full = run.destination / entry.path;
  TRY(make_folders(run, platform::split_parent(entry.path).first));
  // A working name of this run's own, created exclusively: nothing of the
  // user's is ever taken for a leftover, and only this file is removed.
  fs::path working;
  platform::Fd fd;
  // A taken name leads to a new random one; after 17 tries, or at once on an error other than
  // EEXIST, the run stops.
  for (int attempt = 0; !fd.valid(); ++attempt) {
    working = side_path(full, working_suffix());
    int f;
    f = platform::retry_eintr(
        [&] { return ::open(working.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666); });
    if (f >= 0) fd.reset(f);
    else if (errno != EEXIST || attempt >= 16)
      return fail(no_space_or(Error::last_os_error(), entry.path).context("creating {}", working));
  }
  // Only the file this run made is removed: it must still be the one open here.
  const fs::path working_rel = fs::path(entry.path).parent_path() / working.filename();
  struct stat st {};
  bool known = false;
  auto remove_working = [&] {
    // The failure that stopped the run is what is told.
    if (known) best_effort(platform::remove_if_unchanged(run.destination, working_rel, platform::file_state_of(st)));
  };
  // The file is flushed here by default, so its bytes are on the disk before the rename gives it
  // its final name.
  auto copied = copy_entry_data(data, entry, fd.get(), working, nullptr);
  // Taken after the copy, failed or not, so the state matches the file as this run left it.
  // Without it remove_working does nothing, and the working file stays.
  known = ::fstat(fd.get(), &st) == 0;
  fd.reset();
  if (!copied) {
    remove_working();
    return fail(std::move(copied.error()));
  }
  // A file that appeared under the final name meanwhile is not overwritten; the rename fails
  // instead.
  if (auto renamed = platform::rename_noreplace(working, full); !renamed) {
    remove_working();  // the working file is this run's own
    return fail(
        std::move(renamed.error()).context("giving {} its name; something may have appeared there meanwhile", full));
  }
  // finish_named makes hard links only to paths in this set.
  run.written.insert(entry.path);
  ++run.tally.files;
  run.tally.bytes += entry.size;
  return {};
}

// What a file of `size` bytes may take on the disk: its blocks and one more.
uint64_t space_taken(uint64_t size) {
  constexpr uint64_t BLOCK = 4096;
  // Rounds up to whole blocks and adds one: 0 bytes count as 4096, 1 byte and 4096 bytes as 8192,
  // and 4097 as 12288. Sizes near the top of the range give the maximum, as the rounding would
  // overflow.
  return size > UINT64_MAX - 2 * BLOCK ? UINT64_MAX : (size + BLOCK - 1) / BLOCK * BLOCK + BLOCK;
}

// The free space is read once a batch; in between, what the files written
// since may take is counted off it, and the real figure is read again
// before a file is refused.
Result<void> check_free_space(Run& run, const archive::UnitEntry& entry) {
  auto read_free = [&]() -> Result<void> {
    run.free_read = TRYC(platform::free_space(run.destination), "reading free space of {}", run.destination);
    run.written_since_read = 0;
    return {};
  };
  // Saturates, so a huge size given in a header cannot wrap round to a small need.
  uint64_t need = add_sat(entry.size, run.reserve);
  if (!run.free_read) TRY(read_free());
  auto left = [&] { return *run.free_read > run.written_since_read ? *run.free_read - run.written_since_read : 0; };
  // The running figure errs on the high side, so a shortage is checked against a fresh reading.
  // With 10000 free and 1000 to keep, a file of 5000 passes and counts as 12288; the next file
  // finds 0 left and causes a new reading. If nothing was written since the last one, the figure
  // is fresh already.
  if (left() < need && run.written_since_read > 0) TRY(read_free());
  if (left() < need)
    return fail(Error::of(NoSpace{
        text::format("{} has {} free, and writing '{}' ({}) would leave less than the {} to keep free", run.destination,
                     format_size(left()), shown(entry.path), format_size(entry.size), format_size(run.reserve))}));
  // A sum that stops at the maximum instead of overflowing.
  run.written_since_read =
      std::min(UINT64_MAX - space_taken(entry.size), run.written_since_read) + space_taken(entry.size);
  return {};
}

enum class Found { Nothing, Folder, Other };

Result<Found> what_is_at(Run& run, const std::string& rel) {
  if (run.root) {
    platform::FolderKind k = TRY(run.root->kind_beneath(rel));
    return k == platform::FolderKind::missing  ? Found::Nothing
           : k == platform::FolderKind::folder ? Found::Folder
                                               : Found::Other;
  }
  struct stat st {};
  // lstat looks at the link itself, so a symbolic link is Other even when it leads to a folder.
  if (::lstat((run.destination / rel).c_str(), &st) != 0) return Found::Nothing;
  return S_ISDIR(st.st_mode) ? Found::Folder : Found::Other;
}

Result<void> handle_entry(Run& run, EntryReader& data, const archive::UnitEntry& entry) {
  TRY(check_entry_name(entry.path, run.destination));
  // Applies only with run.root. The data still has to be read past, since the next header comes
  // after it in the stream.
  if (run.root && (is_working_folder_name(entry.path) ||
                   (entry.kind == archive::EntryKind::HardLink && is_working_folder_name(entry.hard_link_target)))) {
    TRY(discard(data, entry.path));
    run.tally.working_name_skips.push_back(entry.path);
    return {};
  }
  // Comes before the look at the disk for a reason: files waiting in a batch have no name yet, so
  // what_is_at would miss a repeat of them, and a repeat already on disk would pass for an older
  // file to keep.
  TRY(check_entry_conflicts(run, entry));
  Found found = TRY(what_is_at(run, entry.path));
  if (entry.kind == archive::EntryKind::Folder) {
    if (found == Found::Other)
      return fail("{} is not a folder, where the archive has one; extraction stopped", run.destination / entry.path);
    if (found == Found::Nothing) {
      TRY(make_folders(run, entry.path));
      // Counted only if this run made it; make_folders also succeeds when the folder has appeared
      // by itself.
      if (run.folders_made.contains(entry.path)) ++run.tally.folders;
    }
    // The folder may have been made earlier, as the parent of a file, and gets its mode and time
    // from this later entry. One that stood there before the run has no record, so its own mode
    // and time stay.
    if (auto it = run.folders_made.find(entry.path); it != run.folders_made.end())
      if (auto f = folders::from_entry(entry)) it->second = std::move(*f);
    return {};
  }
  // Whatever is there stays, which is what lets the same command be run again over a partly filled
  // folder.
  if (found != Found::Nothing) {
    TRY(discard(data, entry.path));
    run.tally.kept.push_back(entry.path);
    return {};
  }
  switch (entry.kind) {
    case archive::EntryKind::File:
      TRY(check_free_space(run, entry));
      return run.root ? write_unnamed_file(run, data, entry) : write_named_file(run, data, entry);
    case archive::EntryKind::Link: {
      std::optional<std::string_view> target;
      if (entry.link_target) target = *entry.link_target;
      std::string checked = TRYC(check_link_target(target), "extracting '{}'", shown(entry.path));
      // Only noted here and made by finish_extraction, so no later entry of the stream can be
      // written through a link this run made.
      run.links.push_back({entry.path, std::move(checked), false});
      return {};
    }
    default:
      // The target may still be waiting in a batch without a name, so hard links have to wait as
      // well.
      run.links.push_back({entry.path, entry.hard_link_target, true});
      return {};
  }
}

// Reads until `buffer` holds `want` bytes; false when the stream ends first.
Result<bool> fill_to(DecodedStream& stream, std::string& buffer, size_t want) {
  // Adds to what the buffer holds and trims it to what really came. With 512 bytes there, 1024
  // wanted and an end after 100 more, it is left with 612 and false is returned; callers tell from
  // that size how far a header got.
  while (buffer.size() < want) {
    size_t at = buffer.size();
    buffer.resize(want);
    auto n = stream.read(std::span(reinterpret_cast<uint8_t*>(buffer.data()) + at, want - at));
    if (!n) {
      buffer.resize(at);
      return fail(std::move(n.error()));
    }
    buffer.resize(at + *n);
    if (*n == 0) return false;
  }
  return true;
}

Error explain_header_error(const Error& err, const std::string& buffer, bool first) {
  // If the very first block has no valid checksum, the input is taken for something other than a
  // tar, not for a damaged one.
  if (first && !is_tar_header(buffer)) return Error(text::format(NOT_A_TAR, display(err)));
  if (!holds<HeaderTooLarge>(err)) return Error::wrap(archive::Damaged{}, err);
  // The size is believed only if the last block read, the header that states it, has a valid
  // checksum. Otherwise the huge figure is a sign of damage and is told as that.
  if (buffer.size() >= tar::BLOCK_SIZE && is_tar_header(std::string_view(buffer).substr(buffer.size() - 512)))
    return err;
  return damaged(text::format("{}: {}. The tar is damaged; download or create it again", HEADERS,
                              "a header's checksum does not add up"));
}

}  // namespace

std::string_view kind_word(StreamKind k) {
  switch (k) {
    case StreamKind::Gzip:
      return "tar.gz";
    case StreamKind::Bzip2:
      return "tar.bz2";
    case StreamKind::Xz:
      return "tar.xz";
    case StreamKind::Zstd:
      return "tar.zst";
    default:
      return "tar";
  }
}

// The tests with n == 6 match only when the caller hands over exactly six bytes, while the shorter
// ones work with fewer. The formats that cannot be read from a pipe are refused here, before
// anything is written.
Result<StreamKind> check_stdin_start(std::span<const uint8_t> b) {
  const size_t n = b.size();
  if (n == 0) return fail("standard input is empty: pipe a tar, .tar.gz, .tar.bz2, .tar.xz or .tar.zst in");
  auto is = [&](std::initializer_list<uint8_t> bytes) {
    return n >= bytes.size() && std::equal(bytes.begin(), bytes.end(), b.begin());
  };
  if (n >= 4 && b[0] == 0x50 && b[1] == 0x4B && (b[2] == 3 || b[2] == 5 || b[2] == 7) &&
      (b[3] == 4 || b[3] == 6 || b[3] == 8))
    return fail(PIPE_REFUSAL, "a ZIP archive, whose index is at its end where a pipe arrives last");
  if (n == 6 && is({0x37, 0x7A, 0xBC, 0xAF, 0x27, 0x1C}))
    return fail(PIPE_REFUSAL, "a 7z archive, whose index is at its end where a pipe arrives last");
  if (n == 6 && is({0x52, 0x61, 0x72, 0x21, 0x1A, 0x07})) return fail(PIPE_REFUSAL, "a RAR archive");
  if (is({0x1F, 0x8B})) return StreamKind::Gzip;
  if (is({0x42, 0x5A, 0x68})) return StreamKind::Bzip2;
  if (n == 6 && is({0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00})) return StreamKind::Xz;
  // A zstd stream may begin with a skippable frame, as pzstd writes one.
  if (zstd::bid(b)) return StreamKind::Zstd;
  // What matches nothing is tried as a tar, which has no mark in its first bytes; the checksum of
  // its first header decides later, in read_entries.
  return StreamKind::Tar;
}

// Compares the checksum stored at bytes 148 to 155 with the sum of the block's 512 bytes. Bytes
// after the first 512 are not looked at.
bool is_tar_header(std::string_view bytes) {
  if (bytes.size() < tar::BLOCK_SIZE) return false;
  uint64_t stored = 0;
  std::string_view f = bytes.substr(148, 8);
  size_t i = 0;
  while (i < f.size() && f[i] == ' ') ++i;
  size_t digits = 0;
  // The field is octal text: '644' reads as 6*64 + 4*8 + 4 = 420. Reading stops at the first other
  // character, such as the closing NUL or space.
  for (; i < f.size() && f[i] >= '0' && f[i] <= '7'; ++i, ++digits)
    stored = stored * 8 + static_cast<uint64_t>(f[i] - '0');
  // A block of zeros ends here, so it never counts as a header.
  if (digits == 0) return false;
  uint64_t sum = 0;
  // The checksum field itself counts as eight spaces, 8 * 32 = 256. A block holding only the
  // letter 'a' (97) besides would sum to 353, stored as octal 541.
  for (size_t k = 0; k < tar::BLOCK_SIZE; ++k)
    sum += (k >= 148 && k < 156) ? 0x20 : static_cast<unsigned char>(bytes[k]);
  return sum == stored;
}

Result<size_t> DecodedStream::read(std::span<uint8_t> out) {
  // An empty buffer returns before read_decoded, because its zero would be taken for the end and
  // set ended_, which drain_after_end relies on.
  if (out.empty()) return size_t{0};
  size_t n = TRY(read_decoded(out));
  if (n == 0) ended_ = true;
  return n;
}

Result<std::unique_ptr<DecodedStream>> open_stream(StreamKind kind, std::string first, codecs::Source rest) {
  DecoderFactory make = nullptr;
  switch (kind) {
    case StreamKind::Tar:
      // Nothing to decode, so a plain tar is read on the caller's thread, with no cursor ahead of
      // it.
      return std::unique_ptr<DecodedStream>(std::make_unique<PlainStream>(std::move(first), std::move(rest)));
    case StreamKind::Gzip:
      make = codecs::gzip_member;
      break;
    case StreamKind::Bzip2:
      make = codecs::bzip2;
      break;
    case StreamKind::Xz:
      make = codecs::xz;
      break;
    case StreamKind::Zstd:
      make = make_zstd;
      break;
  }
  std::unique_ptr<DecodedStream> decoded;
  if (kind == StreamKind::Bzip2) {
    decoded = std::make_unique<Blocks<bzip2::PipeWalker>>(source_after(std::move(first), std::move(rest)), kind);
  } else if (kind == StreamKind::Xz) {
    decoded = std::make_unique<Blocks<pipe_blocks::XzWalker>>(source_after(std::move(first), std::move(rest)), kind,
                                                              ahead::Limits{.memory = XZ_PIPE_MEMORY});
  } else if (kind == StreamKind::Zstd) {
    decoded = std::make_unique<Blocks<pipe_blocks::ZstdWalker>>(source_after(std::move(first), std::move(rest)), kind);
  } else {
    // Gzip members are decoded one at a time: a member does not say how long it is, so the next
    // one is found only by decoding up to it.
    auto decoder = TRY(make());
    decoded = std::make_unique<ChainedStream>(kind, make, std::move(decoder), std::move(first), std::move(rest));
  }
  // Decoding on a thread of its own, as a decompressor piped into tar does:
  // the files are written and flushed while the next bytes are decoded.
  return std::unique_ptr<DecodedStream>(std::make_unique<AheadStream>(
      stream::decode_ahead_of(std::make_unique<StreamAsCursor>(std::move(decoded)), AHEAD_PIECE)));
}

// Looks at each component, so a path below such a folder counts too, as
// 'a/.kestrune-pipe-0123456789abcdef/x' does. With 15 digits, or a letter past f, it is an
// ordinary name.
bool is_working_folder_name(std::string_view rel) {
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == rel.npos) end = rel.size();
    std::string_view c = rel.substr(start, end - start);
    if (c.size() == WORKING_FOLDER_PREFIX.size() + 16) {
      std::string lower(c);
      // Upper case counts as well, since on a file system that ignores case both spellings are the
      // same name.
      for (char& ch : lower)
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (lower.starts_with(WORKING_FOLDER_PREFIX) &&
          lower.find_first_not_of("0123456789abcdef", WORKING_FOLDER_PREFIX.size()) == std::string::npos)
        return true;
    }
    start = end + 1;
  }
  return false;
}

std::string working_suffix() {
  uint8_t bytes[8] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may give fewer bytes than asked for, so the loop goes on behind what came; an
    // error leaves it for the fallback below.
    ssize_t n = platform::retry_eintr([&] { return ::getrandom(bytes + got, sizeof bytes - got, 0); });
    if (n > 0) got += static_cast<size_t>(n);
    else if (n < 0) break;
  }
  if (got < sizeof bytes) {
    // No random source: the time and the process still make a name unlikely to be taken.
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // The shifts spread the three values over the 64 bits, so that two processes starting at the
    // same moment still differ by their process number.
    uint64_t v = static_cast<uint64_t>(ts.tv_nsec) ^ (static_cast<uint64_t>(ts.tv_sec) << 20) ^
                 (static_cast<uint64_t>(::getpid()) << 40);
    std::memcpy(bytes, &v, sizeof bytes);
  }
  return std::string(WORKING_FOLDER_PREFIX) + hex::encode(std::span<const uint8_t>(bytes, sizeof bytes));
}

namespace {

// Each round collects one entry's headers in `buffer`, that is any long-name or pax records and
// the header they belong to, parses them together, and then moves the stream past the entry's data
// to the next header.
Result<void> read_entries(DecodedStream& stream, Run& run) {
  bool first = true;
  std::string buffer;
  for (;;) {
    buffer.clear();
    size_t w = 0;
    bool end = false;
    for (;;) {
      // `w` is where the block under examination starts; everything before it in the buffer is
      // records already accepted.
      auto got = fill_to(stream, buffer, w + tar::BLOCK_SIZE);
      if (!got)
        return fail(damaged_unless_unsupported(got.error(), text::format("{}: {}", HEADERS, display(got.error()))));
      if (!*got) {
        if (buffer.empty()) return {};  // drain_after_end tells that no end marker came
        if (first && buffer.size() < tar::BLOCK_SIZE) return fail(NOT_A_TAR, "it ends inside its first header");
        return fail(damaged("the stream ended inside a tar header, so it was cut off"));
      }
      std::string_view block = std::string_view(buffer).substr(w, tar::BLOCK_SIZE);
      // At the start of an entry a zero block is the tar's end marker. After a record it means
      // that the entry the record describes is missing.
      if (tar::is_zero_block(block)) {
        if (w == 0) {
          end = true;
          break;
        }
        return fail(explain_header_error(Error("a long-name or pax record has no entry after it").context(HEADERS),
                                         buffer, first));
      }
      char flag = tar::type_flag(block);
      if (tar::is_header_record(flag)) {
        auto size = tar::header_size(block);
        if (!size) return fail(explain_header_error(std::move(size.error()).context(HEADERS), buffer, first));
        auto rounded = tar::round_up_block(*size);
        // The next header lies behind this block and the record's data, rounded up to whole
        // blocks. A long name of 300 bytes at w = 0 takes 512 + 512, so the next look is at 1024.
        // A sum that would overflow becomes the maximum and fails the limit below.
        uint64_t next =
            rounded && *rounded <= UINT64_MAX - w - tar::BLOCK_SIZE ? w + tar::BLOCK_SIZE + *rounded : UINT64_MAX;
        // Checked before the buffer grows, so the size a record claims cannot make it take more
        // memory than the limit.
        if (next > tar::RECORDS_LIMIT) return fail(explain_header_error(Error::of(HeaderTooLarge{""}), buffer, first));
        w = static_cast<size_t>(next);
        continue;
      }
      // A global pax header is not gathered with the entry after it but goes to parse_header by
      // itself. Only its size is held to the limit here; one that cannot be read is left to the
      // parser.
      if (flag == 'g') {
        auto size = tar::header_size(block);
        auto rounded = size ? tar::round_up_block(*size) : std::nullopt;
        if (size && (!rounded || *rounded > tar::RECORDS_LIMIT || buffer.size() + *rounded > tar::RECORDS_LIMIT))
          return fail(explain_header_error(Error::of(HeaderTooLarge{""}), buffer, first));
      }
      break;
    }
    if (end) return {};

    // A new state for each entry is enough, as the buffer holds all the headers that belong to it.
    tar::State state;
    archive::PassedOver left_out;
    auto parsed = tar::parse_header(0, state, buffer, &left_out);
    if (!parsed) {
      const Error& e = parsed.error();
      if (first && !is_tar_header(buffer)) return fail(NOT_A_TAR, display(e));
      // Refusals of an entry are told as they are; what the parser could not read is damage.
      if (e.message() == HEADERS) return fail(Error::wrap(archive::Damaged{}, e));
      return fail(e);
    }
    if (!left_out.name.empty() || !left_out.why.empty()) run.tally.passed_over.push_back(std::move(left_out));
    uint64_t rounded = 0;
    // What the entry takes in the tar with its padding: 700 bytes of data and 324 of padding make
    // 1024.
    if (auto* f = std::get_if<tar::InFile>(&state)) rounded = f->left + f->padding;
    else if (auto* s = std::get_if<tar::Skip>(&state)) rounded = s->left;
    uint64_t data_size = 0;
    // Links and folders get a reader of zero bytes; data that follows their header is skipped
    // below.
    if (*parsed && (*parsed)->kind == archive::EntryKind::File) data_size = (*parsed)->size;
    EntryReader data(stream, data_size);
    // A header may parse without giving an entry; there is nothing to extract then, but its data
    // must still be skipped.
    if (*parsed) TRY(handle_entry(run, data, **parsed));
    if (data.consumed() > rounded) return fail(damaged(text::format("{}: an entry size is invalid", HEADERS)));
    // handle_entry may have read all of the data or none. After a file of 700 bytes, the 324 of
    // padding remain, and skipping them puts the stream at the next header.
    uint64_t left = rounded - data.consumed();
    std::vector<uint8_t> piece(SKIP_PIECE);
    while (left > 0) {
      auto n = stream.read(std::span(piece).first(static_cast<size_t>(std::min<uint64_t>(left, SKIP_PIECE))));
      if (!n)
        return fail(damaged_unless_unsupported(n.error(), text::format("reading the tar: {}", display(n.error()))));
      if (*n == 0) return fail(damaged("the stream ended inside an entry, so it was cut off"));
      left -= *n;
    }
    // Cleared after one whole entry: from here on a bad header means a damaged tar and no longer
    // an input that is not one.
    first = false;
  }
}

}  // namespace

// With run.root set, the files of the last batches still have no names when the entries run out,
// so they are settled here after success and failure alike.
Result<void> extract_tar_entries(DecodedStream& stream, Run& run) {
  Result<void> read = read_entries(stream, run);
  // The files already written whole are named whatever stopped the run; the
  // failure that stopped it is what is told.
  Result<void> named = run.root ? name_pending(run) : Result<void>{};
  if (!read) return read;
  return named;
}

Result<void> drain_after_end(DecodedStream& stream, StreamKind kind) {
  // read_entries also returns without an error when the stream stops exactly between two entries.
  // Only then has a read returned zero already; after an end marker the stream has not been read
  // to its end.
  if (stream.ended())
    return fail(
        damaged("the stream ended before the tar's end marker, so it was cut off, such as by a download that stopped"));
  // Reading on past the marker brings up errors in the rest of the stream, such as a gzip
  // checksum, which comes after the data it covers.
  std::vector<uint8_t> piece(SKIP_PIECE);
  for (;;) {
    auto n = stream.read(piece);
    if (!n)
      return fail(damaged_unless_unsupported(
          n.error(), text::format("the {} stream does not decode to its end ({}), so the files written may be damaged",
                                  kind_word(kind), display(n.error()))));
    if (*n == 0) return {};
  }
}

namespace {

bool same_file_now(const platform::StatxIdentity& was, const platform::StatxIdentity& now) {
  // A pinned file that was deleted still answers, but with no links left, hence the test of nlink.
  // The ctime also gives away changes that leave size and mtime as they were, such as another
  // mode.
  return S_ISREG(now.mode) && now.nlink >= 1 && now.inode == was.inode && now.dev_major == was.dev_major &&
         now.dev_minor == was.dev_minor && now.size == was.size && now.mtime_sec == was.mtime_sec &&
         now.mtime_nsec == was.mtime_nsec && now.ctime_sec == was.ctime_sec && now.ctime_nsec == was.ctime_nsec &&
         now.has_btime == was.has_btime &&
         (!was.has_btime || (now.btime_sec == was.btime_sec && now.btime_nsec == was.btime_nsec));
}

// A missing name, a file where a folder should be, or a folder replaced by another all mean that
// the path no longer leads to what this run made. Callers then list the item as not done instead
// of stopping.
bool is_gone(const Error& e) {
  auto no = os_errno(e);
  return (no && (*no == ENOENT || *no == ENOTDIR)) || (!e.os_errno() && e.own_kind() == IoKind::InvalidData);
}

// The target as it stands now: still the file this run wrote, or a difference.
Result<bool> target_unchanged(Run& run, const std::string& target, const Run::Identity& recorded) {
  // The pin leads to the file itself, whatever has happened to its name since.
  if (recorded.pin) {
    auto now = platform::statx_of(run.pins[static_cast<size_t>(*recorded.pin)].get());
    if (!now) return fail(explain_create_error(now.error(), run.destination, target));
    return same_file_now(recorded.id, *now);
  }
  auto [parent, name] = platform::split_parent(target);
  auto dir = run.root->folder(parent, false);
  if (!dir) {
    if (is_gone(dir.error())) return false;
    return fail(explain_create_error(dir.error(), run.destination, target));
  }
  if (!*dir) return false;
  auto now = platform::statx_at(**dir, name);
  if (!now) {
    if (is_gone(now.error())) return false;
    return fail(explain_create_error(now.error(), run.destination, target));
  }
  return same_file_now(recorded.id, *now);
}

// Returns the descriptor of the folder `rel` goes into, making the folder if needed. Callers use
// it for one call and do not close it.
Result<int> link_folder(Run& run, const std::string& rel) {
  const std::string parent = platform::split_parent(rel).first;
  TRY(make_folders(run, parent));
  auto dir = run.root->folder(parent, false);
  if (!dir) return fail(explain_create_error(dir.error(), run.destination, rel));
  // The folder was there a moment ago, so its absence now is reported as an ordinary missing path.
  if (!*dir) return fail(explain_create_error(Error::from_errno(ENOENT), run.destination, rel));
  return **dir;
}

// A copy of the target for a volume that cannot link, checked by its digest.
Result<void> copy_for_link(Run& run, const journal::Link& link, const Run::Digest& digest) {
  const std::string rel = link.path.native();
  const std::string target = link.target.native();
  const fs::path target_full = run.destination / target;
  auto [tparent, tname] = platform::split_parent(target);
  auto tdir = run.root->folder(tparent, false);
  // Without its digest a copy could not be told from the file written.
  if (!digest.sha || !tdir || !*tdir) {
    run.tally.links_not_made.push_back(rel);
    return {};
  }
  int src;
  // Opened inside the folder already held, and without following links, so a link put in the
  // target's place is not read.
  src = platform::retry_eintr([&] { return ::openat(**tdir, tname.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); });
  if (src < 0) return fail(Error::last_os_error().context("reading {}", target_full));
  platform::Fd in(src);
  TRY(link_folder(run, rel));
  // The copy has no name while it is being written and checked, so a failure or a mismatch leaves
  // nothing in the folder.
  auto out = run.root->create_tmpfile_in(platform::split_parent(rel).first);
  if (!out) return fail(explain_create_error(out.error(), run.destination, rel));
  std::vector<uint8_t> buf(COPY_MAX);
  sha::Hasher hasher;
  for (;;) {
    ssize_t n;
    n = platform::retry_eintr([&] { return ::read(in.get(), buf.data(), buf.size()); });
    if (n < 0) return fail(Error::last_os_error().context("reading {}", target_full));
    if (n == 0) break;
    if (auto w = platform::write_all(out->get(), std::span<const uint8_t>(buf.data(), static_cast<size_t>(n))); !w)
      return fail(no_space_or(w.error(), rel).context("writing {}", run.destination / rel));
    hasher.update(buf.data(), static_cast<size_t>(n));
  }
  // The target no longer holds what this run wrote, so the copy is dropped and the link is
  // reported as not made.
  if (hasher.finish() != *digest.sha) {
    run.tally.links_not_made.push_back(rel);
    return {};
  }
  if (digest.mtime) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {digest.mtime->sec, static_cast<long>(digest.mtime->nsec)}};
    if (::futimens(out->get(), times) != 0) return fail(Error::last_os_error());
  }
  TRY(platform::set_mode_fd(out->get(), digest.mode));
  // Comes too late for the batches, so the copy gets a flush of its own before it is named.
  TRY(flush_file(out->get(), run.destination / rel));
  bool named = TRY(link_into_place(run, out->get(), rel));
  if (!named) {
    run.tally.kept.push_back(rel);
    return {};
  }
  ++run.tally.links;
  run.tally.links_copied.push_back(rel);
  return {};
}

Result<void> make_hard_link(Run& run, const journal::Link& link, const Run::Identity& recorded) {
  const std::string rel = link.path.native();
  const fs::path full = run.destination / rel;
  int dir = TRY(link_folder(run, rel));
  const std::string name = platform::split_parent(rel).second;
  int r;
  if (recorded.pin) {
    // Links the pinned file itself through /proc, so a new file under the target's name is not
    // picked up. AT_SYMLINK_FOLLOW is needed because that path is a symbolic link.
    std::string from = platform::proc_fd_path(run.pins[static_cast<size_t>(*recorded.pin)].get());
    r = platform::retry_eintr([&] { return ::linkat(AT_FDCWD, from.c_str(), dir, name.c_str(), AT_SYMLINK_FOLLOW); });
  } else {
    auto [tparent, tname] = platform::split_parent(link.target.native());
    auto tdir = TRY(run.root->folder(tparent, false));
    if (!tdir) {
      run.tally.links_not_made.push_back(rel);
      return {};
    }
    // Without AT_SYMLINK_FOLLOW, a symbolic link standing at the target's name is not followed.
    r = platform::retry_eintr([&] { return ::linkat(*tdir, tname.c_str(), dir, name.c_str(), 0); });
  }
  if (r == 0) {
    ++run.tally.links;
    return {};
  }
  if (errno == EEXIST) {
    run.tally.kept.push_back(rel);
    return {};
  }
  return fail(explain_create_error(Error::last_os_error(), run.destination, rel).context("making the link {}", full));
}

Result<void> finish_unnamed(Run& run) {
  // Hard links are grouped by target so that each target is checked once, before its first link is
  // made; making a link changes the ctime, and a second check would fail.
  std::map<std::string, std::vector<const journal::Link*>, ComponentLess> groups;
  for (const journal::Link& link : run.links) {
    if (link.hard) {
      groups[link.target.native()].push_back(&link);
      continue;
    }
    const std::string rel = link.path.native();
    const fs::path full = run.destination / rel;
    // The system call takes the target up to its first NUL, so the link would point to a shortened
    // path.
    if (link.target.native().find('\0') != std::string::npos) return fail("the path holds a NUL byte");
    auto dir = link_folder(run, rel);
    if (!dir) return fail(std::move(dir.error()).context("making the link {}", full));
    if (::symlinkat(link.target.c_str(), *dir, platform::split_parent(rel).second.c_str()) == 0) {
      ++run.tally.links;
    } else if (errno == EEXIST) {
      run.tally.kept.push_back(rel);
    } else {
      return fail(
          explain_create_error(Error::last_os_error(), run.destination, rel).context("making the link {}", full));
    }
  }
  for (const auto& [target, links] : groups) {
    auto digest = run.digests.find(target);
    auto identity = run.identities.find(target);
    // Both records exist only for files this run wrote and named. A target that was kept, or that
    // never came in the stream, gets no links.
    bool usable = digest != run.digests.end() && identity != run.identities.end();
    if (usable) usable = TRY(target_unchanged(run, target, identity->second));
    if (!usable) {
      for (const journal::Link* l : links) run.tally.links_not_made.push_back(l->path.native());
      continue;
    }
    // A pin or a birth time shows that the target is the very file written. With neither, a new
    // file might carry the same inode number, so the target is copied and compared by digest.
    const bool by_link = identity->second.pin.has_value() || identity->second.id.has_btime;
    for (const journal::Link* l : links) {
      if (by_link) TRY(make_hard_link(run, *l, identity->second));
      else TRY(copy_for_link(run, *l, digest->second));
    }
  }
  // Folders come last because making a name inside one changes its time, and a mode without write
  // permission would stop the links from being made.
  std::vector<const folders::Folder*> list;
  for (const auto& [rel, folder] : run.folders_made)
    if (folder) list.push_back(&*folder);
  // Deepest first: 'a/b/c' with two slashes comes before 'a' with none. A parent whose mode shuts
  // out the user would otherwise block the way to the folders below it.
  auto depth = [](const std::string& p) { return std::count(p.begin(), p.end(), '/'); };
  std::stable_sort(list.begin(), list.end(),
                   [&](const folders::Folder* a, const folders::Folder* b) { return depth(a->path) > depth(b->path); });
  for (const folders::Folder* f : list) {
    const fs::path full = run.destination / f->path;
    if (run.root->made_trusted(f->path) != true) {
      run.tally.folders_not_set.push_back(f->path);
      continue;
    }
    auto dir = run.root->folder(f->path, false);
    if (!dir) {
      if (is_gone(dir.error())) {
        run.tally.folders_not_set.push_back(f->path);
        continue;
      }
      return fail(std::move(dir.error()).context("setting the mode and time of {}", full));
    }
    if (!*dir) {
      run.tally.folders_not_set.push_back(f->path);
      continue;
    }
    // The changes go through the folder already open, so a rename of the path in between cannot
    // turn them to another folder.
    const std::string via = platform::proc_fd_path(**dir);
    // Only the permission bits are applied: 02755 becomes 0755.
    if (f->mode && ::chmod(via.c_str(), static_cast<mode_t>(*f->mode & 0777)) != 0)
      return fail(Error::last_os_error().context("setting the mode and time of {}", full));
    if (f->mtime) {
      struct timespec times[2] = {{0, UTIME_OMIT}, {f->mtime->sec, static_cast<long>(f->mtime->nsec)}};
      if (::utimensat(AT_FDCWD, via.c_str(), times, 0) != 0)
        return fail(Error::last_os_error().context("setting the mode and time of {}", full));
    }
  }
  return {};
}

Result<void> finish_named(Run& run) {
  // Symbolic links all go on the list, as their target need not exist; hard links only if this run
  // wrote the file they name.
  std::vector<journal::Link> links;
  for (const journal::Link& l : run.links) {
    if (!l.hard || run.written.contains(l.target.native())) links.push_back(l);
    else run.tally.links_not_made.push_back(l.path.native());
  }
  TRY(make_links(links, run.destination, [&](const journal::Link& l) { return make_link(run.destination, l); }));
  run.tally.links = links.size();
  // After the links, since each new name changes the time of the folder it is in.
  std::vector<folders::Folder> list;
  for (const auto& [rel, folder] : run.folders_made)
    if (folder) list.push_back(*folder);
  // The folders the system refused are not reported on this road.
  best_effort(TRY(folders::apply_metadata(list, run.destination)));
  return {};
}

}  // namespace

// Call it once, after extract_tar_entries, when the files have their names. It closes run.root,
// and a Run without a root counts as named mode, so nothing more may be extracted with it.
Result<void> finish_extraction(Run& run) {
  Result<void> r = run.root ? finish_unnamed(run) : finish_named(run);
  // The descriptors go with the step, however it ended.
  run.pins.clear();
  run.root.reset();
  return r;
}

Error note_partial_extraction(const Error& err, const Run& run) {
  const Tally& t = run.tally;
  // With nothing written and nothing kept there is no partial result to explain, so the error
  // stays as it was.
  if (t.files == 0 && t.kept.empty()) return err;
  std::string note = text::format(
      "{} ({}) {} extracted into {} before this and {} kept. Running the same command again reads the stream from the "
      "start and keeps every file already there",
      text::counted(t.files, "file", "files"), format_size(t.bytes), t.files == 1 ? "was" : "were", run.destination,
      t.files == 1 ? "is" : "are");
  if (holds<NoSpace>(err)) return Error::of(NoSpace{display(err) + ". " + note});
  // The note is added to the text inside the type, and the error is built anew as that same type,
  // so callers can still recognise it. The same holds for NoSpace above and for damage below;
  // other errors become plain text.
  if (const HeaderTooLarge* h = find<HeaderTooLarge>(err)) return Error::of(HeaderTooLarge{h->after + ". " + note});
  if (is_damage(err)) return damaged(display(err) + ". " + note);
  return Error(display(err) + ". " + note);
}

}  // namespace kestrune::inline engine::roads::pipe

namespace kestrune::inline engine::roads::pipe {

std::string error_text(const NoSpace& n) { return n.text; }
std::string error_debug(const NoSpace& n) { return "NoSpace(" + debug_quoted(n.text) + ")"; }
std::string error_text(const Damaged&) { return {}; }
std::string error_debug(const Damaged&) { return "Damaged"; }

}  // namespace kestrune::inline engine::roads::pipe
