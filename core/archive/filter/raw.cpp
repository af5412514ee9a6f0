/*
 * Turns a decompressed byte stream into cursor events, either for the tar archive inside it or for
 * the single file it holds, and totals up what a pass over those events would write. CursorCore
 * pulls bytes from its ByteSource into one buffer, and next() walks that window through a tar
 * state or a single-file phase, handing out headers, data, entry ends, restart points and the end.
 * list_stream_entries drives such a cursor to its end and gathers the entry table, the space
 * figures and the decoded spans. StreamReaderBase::take_listing copies those figures into the
 * summary. The remaining functions name the output of a single file, check resume points and
 * reword or classify errors.
 */
#include "core/archive/filter/raw.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "core/archive/entry_path.hpp"
#include "core/archive/filter/listing_cache.hpp"
#include "core/base/arith.hpp"
#include "core/base/crc32.hpp"
#include "core/base/text.hpp"
#include "core/base/thresholds.hpp"

namespace kestrune::inline archive {

Result<StreamListing> list_stream_entries(const storage::ArchiveStorage* storage, const OpenCursor& open_cursor,
                                          const stream::Resume* at) {
  // A pass from a resume point lists only the rest: it neither uses nor
  // replaces a listing of the whole archive.
  const bool cached = !at && storage && storage->identity;
  const std::shared_ptr<listing_cache::ListingSlot>& slot = listing_cache::process_listing_slot();
  // The interval goes along with the identity because commit_peak and the spans of a listing
  // depend on it; a listing made with another interval would carry other figures.
  const uint64_t interval = thresholds().restart_interval;
  if (cached)
    if (auto kept = slot->take(*storage->identity, interval, !storage->keeps_listing)) return *kept;
  // The resume point counts in bits, and the division rounds down to the byte holding that bit:
  // bit 8005 gives byte 1000. Archive bytes before it are not counted as released by this pass.
  uint64_t resume_byte = at ? at->bit / 8 : 0;
  auto cursor = TRY(open_cursor(at));
  StreamListing out;
  out.table.add_unit(0, 0, false);
  // The entry whose data is being counted: it joins the table once the next
  // header or the end comes, its size known.
  archive::UnitEntry open_entry;
  bool open = false;
  auto close_entry = [&] {
    if (open) out.table.add_entry(open_entry);
    open = false;
  };
  uint64_t count = 0;
  uint64_t at_last_point = 0;
  // Where a run from the same point commits: at the first restart point
  // after each restart interval of data written, counted as the run counts it.
  uint64_t at_last_commit = 0;
  int64_t released_at_commit = 0;
  int64_t commit_peak = 0;
  auto end_span = [&] {
    if (auto span = cursor->take_decoded_span()) out.spans.push_back(*span);
  };
  for (;;) {
    stream::CursorEvent ev = TRY(cursor->next(0));
    for (std::string& name : cursor->take_passed_over()) out.passed_over.push_back(std::move(name));
    if (auto* h = std::get_if<stream::HeaderEvent>(&ev)) {
      close_entry();
      open_entry = std::move(h->entry);
      open = true;
      // After a resume inside a file, the count starts at what is already written, so the size
      // recorded at the entry's end covers the whole file, while data_total takes in only the
      // bytes of this pass.
      count = h->written;
    } else if (auto* d = std::get_if<stream::DataEvent>(&ev)) {
      count += d->bytes.size();
      out.data_total += d->bytes.size();
    } else if (std::holds_alternative<stream::EntryEndEvent>(ev)) {
      if (open) open_entry.size = count;
      // Files are charged in whole 4096-byte blocks. A count of 5000 rounds up to 8192, so 3192 is
      // added on top of the data already counted; a count of 8192 adds nothing.
      out.data_total += round_up_4096(count) - count;
    } else if (std::holds_alternative<stream::RestartPointEvent>(ev)) {
      std::optional<uint64_t> pos = cursor->byte_position();
      uint64_t released = pos && *pos > resume_byte ? *pos - resume_byte : 0;
      // Signed, since the archive bytes passed can outnumber the data written. With 10 MiB written
      // after 3 MiB of archive, 7 MiB is held. A point without a byte position releases nothing,
      // so all data so far counts as held.
      int64_t held = static_cast<int64_t>(out.data_total) - static_cast<int64_t>(released);
      out.peak = std::max(out.peak, held);
      out.widest_gap = std::max(out.widest_gap, out.data_total - at_last_point);
      at_last_point = out.data_total;
      if (out.data_total - at_last_commit >= thresholds().restart_interval) {
        end_span();
        at_last_commit = out.data_total;
        // Uses the release of the commit before, so released_at_commit must be updated only
        // afterwards. If the first commit comes at 70 MiB written with 30 released, the peak is
        // 70; a second at 140 written gives 140 - 30 = 110, as only the first 30 were free until
        // then.
        commit_peak = std::max(commit_peak, static_cast<int64_t>(out.data_total) - released_at_commit);
        released_at_commit = static_cast<int64_t>(released);
      }
    } else {
      end_span();
      break;
    }
  }
  close_entry();
  // The stretch from the last restart point to the end has no point of its own to close it, so it
  // is measured here; a stream without restart points gets its whole data_total as the gap.
  out.widest_gap = std::max(out.widest_gap, out.data_total - at_last_point);
  out.commit_peak = std::max(commit_peak, static_cast<int64_t>(out.data_total) - released_at_commit);
  // Only hard links need the sizes by path, and a map of a million paths
  // would cost more than the listing.
  const size_t n = out.table.entry_count(0);
  bool links = false;
  for (size_t k = 0; k < n && !links; ++k) links = out.table.entry(0, k).kind == archive::EntryKind::HardLink;
  std::map<std::string_view, uint64_t> sizes;
  for (size_t k = 0; k < n && links; ++k) {
    const archive::EntryView e = out.table.entry(0, k);
    // When a path occurs twice, the later entry overwrites the size of the earlier one. Hard links
    // are kept out, so a link whose target is not among the other entries ends up with size 0
    // below.
    if (e.kind != archive::EntryKind::HardLink) sizes[e.path] = e.size;
  }
  for (size_t k = 0; k < n && links; ++k) {
    archive::EntryView e = out.table.entry(0, k);
    if (e.kind != archive::EntryKind::HardLink) continue;
    auto it = sizes.find(e.hard_link_target);
    e.size = it == sizes.end() ? 0 : it->second;
    out.table.set_entry(0, k, e);
    out.link_copies = add_sat(out.link_copies, round_up_4096(e.size));
  }
  if (cached && storage->keeps_listing)
    slot->put(*storage->identity, interval, std::make_shared<const StreamListing>(out));
  return out;
}

// Swaps the advice to pipe into tar for the advice to write a file, for streams that hold one
// file. An error without the tar advice comes back untouched, with its type and causes intact.
Error damage_advice(const Error& err) {
  static const std::string TAR_HINT = " ARCHIVE | tar -x` recovers the files";
  static const std::string FILE_HINT = " ARCHIVE > NAME` recovers the data";
  std::string message = display(err);
  if (message.find(TAR_HINT) == std::string::npos) return err;
  for (size_t at = message.find(TAR_HINT); at != std::string::npos; at = message.find(TAR_HINT, at + FILE_HINT.size()))
    message.replace(at, TAR_HINT.size(), FILE_HINT);
  // Building the error anew from text drops its type, so the kinds that callers test for are put
  // back: the early end as CutShort, then the Damaged and Unsupported wrappers.
  Error out = is_unexpected_eof(err) ? Error::of(CutShort{message}) : Error(message);
  if (holds<Damaged>(err)) out = Error::wrap(Damaged{}, std::move(out));
  if (holds<Unsupported>(err)) out = Error::wrap(Unsupported{}, std::move(out));
  return out;
}

}  // namespace kestrune::inline archive

namespace kestrune::inline archive::raw {

namespace {

const char* ENDS_EARLY =
    "the tar archive inside the compressed stream ends early, so the archive is incomplete; download or create it "
    "again";

// True for an empty view as well; next_tar relies on this to accept a stream that ends exactly
// where a header could begin.
bool all_zero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == 0; });
}

}  // namespace

CursorCore CursorCore::tar(std::unique_ptr<ByteSource> source) {
  CursorCore c;
  c.source_ = std::move(source);
  c.buf_.resize(BUFFER_SIZE);
  return c;
}

Result<CursorCore> CursorCore::tar_at(std::unique_ptr<ByteSource> source, const stream::TarAt& at, uint64_t tar_pos,
                                      uint64_t written) {
  CursorCore c = tar(std::move(source));
  c.state_ = TRY(tar::check_resume_file(at, tar_pos, written));
  c.tar_pos_ = tar_pos;
  // A resume inside a file starts with data, but the consumer needs a header first. The one
  // rebuilt from the resume point is held for the first call of next(), with the bytes already
  // written noted in it.
  if (auto* f = std::get_if<tar::InFile>(&c.state_)) {
    stream::HeaderEvent h{f->entry, written};
    h.entry.written = written;
    c.held_ = std::move(h);
  }
  return c;
}

// count_ starts at `written`, not 0, so the checks against the declared size cover the whole file
// even when the source begins in its middle.
CursorCore CursorCore::single(std::unique_ptr<ByteSource> source, std::string name, std::optional<uint64_t> size,
                              uint64_t written) {
  CursorCore c = tar(std::move(source));
  c.single_ = true;
  c.name_ = std::move(name);
  c.size_ = size;
  c.written_ = written;
  c.count_ = written;
  return c;
}

// Replaces the whole window, so it may run only when the window is used up, and it invalidates the
// bytes of earlier data events. The span's length and CRC cover the decoded bytes as they are
// read. The restart flag describes the end of the bytes just read, hence it is reported only after
// they have been consumed.
Result<size_t> CursorCore::fill() {
  size_t n = TRY(source_->read(std::span<uint8_t>(buf_.data(), buf_.size())));
  span_.bytes += n;
  span_.crc = crc32_update(span_.crc, std::span<const uint8_t>(buf_.data(), n));
  win_start_ = 0;
  win_end_ = n;
  if (n > 0) restart_pending_ = source_->at_restart_point();
  return n;
}

Result<stream::CursorEvent> CursorCore::next(size_t limit) {
  if (limit == 0) limit = SIZE_MAX;
  return single_ ? next_single(limit) : next_tar(limit);
}

// Gathers one header with the long-name and pax records before it in header_, across as many fills
// as it takes. header_t_ is the offset in header_ of the next block to examine, and both survive
// between calls. need_more set means the window ran out; an empty result without it means the
// caller should look at the state again.
Result<std::optional<stream::CursorEvent>> CursorCore::collect(bool& need_more) {
  need_more = false;
  for (;;) {
    uint64_t t = header_t_;
    if (header_.size() < t + tar::BLOCK_SIZE) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(win_end_ - win_start_, t + tar::BLOCK_SIZE - header_.size()));
      header_.append(reinterpret_cast<const char*>(buf_.data() + win_start_), k);
      win_start_ += k;
      tar_pos_ += k;
      if (header_.size() < t + tar::BLOCK_SIZE) {
        need_more = true;
        return std::optional<stream::CursorEvent>();
      }
    }
    std::string_view block = std::string_view(header_).substr(static_cast<size_t>(t), tar::BLOCK_SIZE);
    if (tar::is_zero_block(block)) {
      // One zero block where a header is due ends the archive; a second is not required. Behind a
      // record it is an error, since the record would describe nothing.
      if (t == 0) {
        header_.clear();
        state_ = tar::End{};
        return std::optional<stream::CursorEvent>();
      }
      return fail("reading the tar headers: a long-name or pax record has no entry after it");
    }
    if (tar::is_header_record(tar::type_flag(block))) {
      uint64_t size = TRYC(tar::header_size(block), "reading the tar headers");
      auto rounded = tar::round_up_block(size);
      // Steps over the record's header and its padded data: a 100-byte long name at offset 0 puts
      // the next header at 512 + 512 = 1024. A sum that overflows becomes UINT64_MAX and so fails
      // the limit, which is tested before any of the record's data is buffered.
      uint64_t next_t = t + tar::BLOCK_SIZE;
      next_t = rounded && next_t + *rounded >= next_t ? next_t + *rounded : UINT64_MAX;
      if (next_t > tar::RECORDS_LIMIT) return fail(Error::of(HeaderTooLarge{""}));
      header_t_ = next_t;
      continue;
    }
    std::string blocks = std::move(header_);
    header_.clear();
    header_t_ = 0;
    archive::PassedOver left_out;
    auto entry = TRY(tar::parse_header(tar_pos_, state_, blocks, &left_out));
    if (!left_out.name.empty()) passed_over_.push_back(std::move(left_out.name));
    if (!entry) return std::optional<stream::CursorEvent>();
    return std::optional<stream::CursorEvent>(stream::HeaderEvent{std::move(*entry), 0});
  }
}

Result<stream::CursorEvent> CursorCore::next_tar(size_t limit) {
  if (held_) {
    stream::CursorEvent ev = std::move(*held_);
    held_.reset();
    return ev;
  }
  for (;;) {
    // Finished states are left before the window is looked at. A file that ends with the window
    // thus reports its end, and an empty skip becomes a boundary, before a restart point is
    // announced; position() then describes the point by the state that follows.
    if (auto* s = std::get_if<tar::Skip>(&state_); s && s->left == 0) {
      state_ = tar::Boundary{};
      continue;
    }
    if (auto* f = std::get_if<tar::InFile>(&state_); f && f->left == 0) {
      state_ = tar::Skip{f->padding};
      return stream::EntryEndEvent{};
    }
    bool boundary = std::holds_alternative<tar::Boundary>(state_);
    if (win_start_ == win_end_) {
      if (boundary && header_.size() >= header_t_ + tar::BLOCK_SIZE) {
        bool need_more = false;
        auto ev = TRY(collect(need_more));
        if (ev) return std::move(*ev);
        continue;
      }
      // No restart point is given while a header is partly gathered: position() would call it a
      // boundary, yet the bytes held in header_ would be lost to a run starting there. The flag
      // stays set meanwhile, and the next fill replaces it.
      if (restart_pending_ && !(boundary && !header_.empty())) {
        restart_pending_ = false;
        return stream::RestartPointEvent{};
      }
      size_t n = TRY(fill());
      if (n == 0) {
        // The input may end after the end block, or at a boundary with nothing but zeros gathered,
        // so a tar without closing blocks passes. Ending inside a file, its padding or a begun
        // header is an error.
        if (std::holds_alternative<tar::End>(state_) || (boundary && all_zero(header_))) {
          state_ = tar::End{};
          return stream::EndEvent{};
        }
        return fail(ENDS_EARLY);
      }
      continue;
    }
    size_t avail = win_end_ - win_start_;
    if (auto* f = std::get_if<tar::InFile>(&state_)) {
      size_t k = static_cast<size_t>(std::min<uint64_t>({limit, avail, f->left}));
      // The event points into buf_ without copying, so its bytes must be used before the next call
      // of next(), which may refill the buffer.
      stream::DataEvent ev{std::span<const uint8_t>(buf_.data() + win_start_, k)};
      win_start_ += k;
      f->left -= k;
      tar_pos_ += k;
      return ev;
    }
    if (auto* s = std::get_if<tar::Skip>(&state_)) {
      size_t k = static_cast<size_t>(std::min<uint64_t>(avail, s->left));
      win_start_ += k;
      s->left -= k;
      tar_pos_ += k;
      continue;
    }
    // Reading goes on to the end of the stream rather than stopping at the end block, and only
    // zero padding is accepted there.
    if (std::holds_alternative<tar::End>(state_)) {
      std::string_view w(reinterpret_cast<const char*>(buf_.data() + win_start_), avail);
      if (!all_zero(w))
        return fail(
            "data follows the end of the tar archive inside the compressed stream, at offset {}; extraction refused",
            tar_pos_);
      win_start_ = win_end_;
      tar_pos_ += avail;
      continue;
    }
    bool need_more = false;
    auto ev = TRY(collect(need_more));
    if (ev) return std::move(*ev);
  }
}

Result<stream::CursorEvent> CursorCore::next_single(size_t limit) {
  for (;;) {
    switch (phase_) {
      case Phase::Header: {
        phase_ = Phase::Data;
        stream::HeaderEvent h;
        h.entry.path = name_;
        h.entry.kind = archive::EntryKind::File;
        h.entry.size = size_.value_or(0);
        h.entry.written = written_;
        h.written = written_;
        return stream::CursorEvent(std::move(h));
      }
      case Phase::Data: {
        if (win_start_ == win_end_) {
          // Checked before filling, so an empty file of known size ends without a data event. The
          // Complete phase then makes sure that the stream really has nothing more.
          if (size_ && count_ == *size_) {
            phase_ = Phase::Complete;
            return stream::EntryEndEvent{};
          }
          if (restart_pending_) {
            restart_pending_ = false;
            return stream::RestartPointEvent{};
          }
          size_t n = TRY(fill());
          if (n == 0) {
            if (size_)
              return fail("the compressed stream ends {} bytes before the end of its file; it is damaged",
                          *size_ - count_);
            // With no size declared, the end of the stream sets it; from here on position() can
            // answer, which it refuses while the size is unknown.
            size_ = count_;
            phase_ = Phase::Done;
            return stream::EntryEndEvent{};
          }
          // Tested on the full buffer before any of it is handed out, so no byte beyond the
          // declared size, nor the buffer that brings it, reaches the consumer.
          if (size_ && count_ + n > *size_)
            return fail("the compressed stream holds more than the {} bytes its file has; it is damaged", *size_);
        }
        size_t k = std::min(limit, win_end_ - win_start_);
        stream::DataEvent ev{std::span<const uint8_t>(buf_.data() + win_start_, k)};
        win_start_ += k;
        count_ += k;
        return ev;
      }
      case Phase::Complete: {
        size_t n = TRY(fill());
        if (n > 0)
          return fail("the compressed stream holds more than the {} bytes its file has; it is damaged", *size_);
        phase_ = Phase::Done;
        continue;
      }
      case Phase::Done:
        return stream::EndEvent{};
    }
  }
}

// Describes where the cursor stands so that a later run can resume there. For a single file,
// data_start is 0 and tar_pos equals written, which check_resume_point demands. In a tar, written
// follows from the offsets: data starting at 1536 and a position of 5632 give 4096.
Result<CursorPosition> CursorCore::position() const {
  CursorPosition p;
  if (single_) {
    if (!size_) return fail(SIZE_NOT_KNOWN);
    stream::TarAt::File f;
    f.path = name_;
    f.size = *size_;
    f.data_start = 0;
    p.at = std::move(f);
    p.written = count_;
    p.tar_pos = count_;
    return p;
  }
  p.tar_pos = tar_pos_;
  if (auto* f = std::get_if<tar::InFile>(&state_)) {
    stream::TarAt::File at;
    at.path = f->entry.path;
    at.size = f->entry.size;
    at.mode = f->entry.mode;
    if (f->entry.mtime) at.mtime = f->entry.mtime->sec;
    at.data_start = f->data_start;
    p.at = std::move(at);
    p.written = tar_pos_ - f->data_start;
  } else if (auto* s = std::get_if<tar::Skip>(&state_)) {
    p.at = stream::TarAt::Skip{s->left};
  } else if (std::holds_alternative<tar::End>(state_)) {
    p.at = stream::TarAt::End{};
  } else {
    p.at = stream::TarAt::Boundary{};
  }
  return p;
}

std::string output_name(const std::filesystem::path& archive, const std::vector<std::string>& suffixes) {
  std::string name = text::lossy_utf8(archive.filename().native());
  std::string stem = name;
  size_t digits = 0;
  while (digits < stem.size() && stem[stem.size() - 1 - digits] >= '0' && stem[stem.size() - 1 - digits] <= '9')
    ++digits;
  // A dot with three or more digits counts as a volume number and is dropped: with the suffix
  // ".gz", "Notes.txt.GZ.001" becomes "Notes.txt.GZ" and then "Notes.txt". Matching is done on the
  // lowered copy, so suffixes must be given in lower case, while the result keeps the original
  // case.
  if (digits >= 3 && digits < stem.size() && stem[stem.size() - 1 - digits] == '.')
    stem.resize(stem.size() - 1 - digits);
  const std::string lower = text::ascii_lowered(stem);
  for (const std::string& suffix : suffixes) {
    if (lower.size() <= suffix.size() || lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) != 0)
      continue;
    std::string rest = stem.substr(0, stem.size() - suffix.size());
    // A remainder of only dots and spaces is no usable name, so the full archive name with ".out"
    // is taken instead. The first suffix that matches decides; later ones are not tried.
    if (rest.find_first_not_of(". ") != std::string::npos) return rest;
    break;
  }
  return name + ".out";
}

Result<StreamContent> check_resume_point(uint64_t written, const stream::StreamPoint& point) {
  auto inconsistent = [] {
    return fail("the journal's resume point is inconsistent; the archive will not be modified");
  };
  // The point must describe one file that begins at offset 0, with the position equal to the bytes
  // written and within the file's size. The path must also be a single component that
  // entry_relative_path leaves unchanged, as it becomes the output name.
  const auto* f = point.at.get<stream::TarAt::File>();
  if (!f || f->data_start != 0 || point.tar_pos != written || f->size < written) return inconsistent();
  std::string path = text::to_text(f->path);
  auto safe = archive::entry_relative_path(path);
  if (!safe || *safe != path || path.find('/') != std::string::npos) return inconsistent();
  return StreamContent{true, path, f->size};
}

// Unsupported formats and errors carrying an OS error number pass through unchanged, because they
// do not show that the archive's data is bad.
Error as_damage(Error e) {
  if (holds<Unsupported>(e) || io_kind(e) == IoKind::Unsupported || os_errno(e)) return e;
  return Error::wrap(Damaged{}, std::move(e));
}

Error other_kind_refusal(stream::StreamKind kind) {
  const char* what = "a gzip member of a";
  switch (kind) {
    case stream::StreamKind::Gzip:
      what = "a gzip member of a";
      break;
    case stream::StreamKind::Xz:
      what = "an xz block of a";
      break;
    case stream::StreamKind::Bzip2:
      what = "a bzip2 block of a";
      break;
    case stream::StreamKind::Zstd:
      what = "a zstd frame of a";
      break;
    case stream::StreamKind::SevenZ:
      what = "a 7z block of a";
      break;
  }
  return Error(text::format("the journal's resume point belongs to {} tar, not this archive's", what));
}

void set_figures(StreamSummary& summary, const archive::StreamListing& listing) {
  summary.peak = listing.peak;
  summary.data_total = listing.data_total;
  summary.link_copies = listing.link_copies;
  summary.widest_gap = listing.widest_gap;
  summary.commit_peak = listing.commit_peak;
  summary.spans = listing.spans;
  // Cleared first, so that filling the same summary a second time does not list the names twice.
  summary.passed_over.clear();
  for (const std::string& name : listing.passed_over)
    summary.passed_over.push_back(archive::PassedOver{name, std::string(tar::LEAVES_DESTINATION)});
}

archive::UnitTable unit_of_listing(archive::StreamListing listing) {
  if (listing.table.empty()) listing.table.add_unit(0, 0, false);
  return std::move(listing.table);
}

Result<archive::StreamListing> StreamReaderBase::take_listing(const stream::Resume* at, bool single) {
  // A null storage turns caching off in list_stream_entries. This applies to single files and
  // whenever tail_ is set.
  const storage::ArchiveStorage* cache = single || tail_ ? nullptr : storage_.get();
  auto listing = TRY(archive::list_stream_entries(
      cache, [&](const stream::Resume* p) { return open_cursor(p); }, at));
  if (single && !summary_.content.size) summary_.content.size = TRY(single_size(listing));
  set_figures(summary_, listing);
  return listing;
}

Result<StreamContent> single_content(const storage::ArchiveStorage& s, const stream::Resume* at,
                                     const std::vector<std::string>& suffixes, std::optional<uint64_t> declared) {
  // A fresh run derives the name from the first volume; a resumed one takes name and size from the
  // resume point, so it continues the file it began.
  if (!at) return StreamContent{true, output_name(storage::first_volume(s), suffixes), declared};
  if (!at->stream) return fail(NOT_A_STREAM_POINT);
  return check_resume_point(at->written, *at->stream);
}

bool no_file_data(const archive::StreamListing& listing) {
  for (const archive::EntryView e : listing.table.entries())
    if (e.size > 0) return false;
  return true;
}

Result<uint64_t> single_size(const archive::StreamListing& listing) {
  const size_t n = listing.table.empty() ? 0 : listing.table.entry_count(0);
  if (n != 1) return fail("the scan of a compressed file listed {} entries", n);
  return listing.table.entry(0, 0).size;
}

}  // namespace kestrune::inline archive::raw
