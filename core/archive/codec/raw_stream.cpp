/*
 * Turns the events of a stream cursor into plain byte reads and runs a whole decoding pass with
 * them. The pass and the entry reader share one cursor: the pass takes a header event, the entry
 * reader then takes data events up to the entry's end, and control returns to the pass for the
 * next header. The other functions draw positioned reads, the end of the data, a name and the
 * progress counters from the archive storage.
 */
#include "core/archive/codec/raw_stream.hpp"

#include <cstring>
#include <variant>

#include "core/base/text.hpp"

namespace kestrune::inline archive::raw {

Result<size_t> EntryDataReader::read(std::span<uint8_t> buf) {
  if (buf.empty() || ended_) return size_t{0};
  for (;;) {
    auto ev = cursor_.next(buf.size());
    if (!ev) {
      // A read the system failed keeps its errno, so that it is never taken for damage.
      if (os_errno(ev.error())) return fail(std::move(ev.error()));
      return fail(Error::io(IoKind::Other, display(ev.error())));
    }
    if (auto* d = std::get_if<stream::DataEvent>(&*ev)) {
      // The cursor was given buf.size() as its limit, so the piece fits. It is copied at once
      // because its bytes are valid only until the next call of next.
      std::memcpy(buf.data(), d->bytes.data(), d->bytes.size());
      return d->bytes.size();
    }
    if (std::holds_alternative<stream::EntryEndEvent>(*ev)) {
      ended_ = true;
      return size_t{0};
    }
    if (std::holds_alternative<stream::RestartPointEvent>(*ev)) continue;
    return fail(Error::io(IoKind::Other, "the tar entry ended unexpectedly"));
  }
}

Result<void> run_stream_pass(const stream::ResumableStream& s, const stream::Resume* at,
                             const stream::EntryConsumer& consume) {
  auto cursor = TRY(s.open_cursor(at));
  for (;;) {
    stream::CursorEvent ev = TRY(cursor->next(BUFFER_SIZE));
    if (std::holds_alternative<stream::EndEvent>(ev)) return {};
    auto* h = std::get_if<stream::HeaderEvent>(&ev);
    if (!h) continue;
    archive::UnitEntry entry = std::move(h->entry);
    entry.written = h->written;
    if (entry.kind != archive::EntryKind::File) {
      stream::MemoryReader bytes(entry.link_target ? std::string_view(*entry.link_target) : std::string_view());
      TRY(consume(entry, bytes));
      continue;
    }
    EntryDataReader data(*cursor);
    TRY(consume(entry, data));
    uint8_t drain[4096];
    // An entry the consumer read to its end answers 0 at once, because ended_ stays set.
    while (TRY(data.read(drain)) > 0) {
    }
  }
}

resumable::ReadAt storage_read_at(const storage::ArchiveStorage& s, std::shared_ptr<const storage::SavedTail> tail) {
  auto reader = std::make_shared<storage::StorageReader>(storage::new_reader(s, std::move(tail)));
  return [reader](uint64_t offset, std::span<uint8_t> buf) -> Result<size_t> {
    // Copies of this function share one reader and its position, so two threads must not call them
    // at the same time.
    reader->seek(offset);
    return reader->read(buf);
  };
}

uint64_t data_end(const storage::ArchiveStorage& s, const std::shared_ptr<const storage::SavedTail>& tail) {
  return storage::new_reader(s, tail).end();
}

std::string archive_name(const storage::ArchiveStorage& s) {
  return text::lossy_utf8(storage::first_volume(s).filename().native());
}

void start_reading(const storage::ArchiveStorage& s, uint64_t length, const stream::Resume* at) {
  if (!s.stats) return;
  // A point at bit 8005 lies in byte 1000, so a length of 5000 leaves a total of 4000.
  uint64_t from = at ? at->bit / 8 : 0;
  s.stats->bytes_read.store(0);
  s.stats->total.store(length > from ? length - from : 0);
}

}  // namespace kestrune::inline archive::raw
