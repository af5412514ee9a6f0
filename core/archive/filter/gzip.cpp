/*
 * Reads gzip data as one resumable stream holding a tar or a single file. open_reader builds the
 * reader and takes its listing, while open_at puts a decoder at the start or at a journal point,
 * wraps it in a byte source and gives that to a cursor core. The cursor also refers to the same
 * decoder, so that resume_point can join the core's position to the decoder's state. open_at reads
 * back the fields resume_point writes, so the two must change together.
 */
#include "core/archive/filter/gzip.hpp"

namespace kestrune::inline archive::gzip {

bool bid(std::span<const uint8_t> head) { return head.size() >= 2 && head[0] == 0x1f && head[1] == 0x8b; }

namespace {

class GzipSource final : public raw::ByteSource {
 public:
  explicit GzipSource(std::unique_ptr<resumable::GzipDecoder> d) : d_(std::move(d)) {}
  Result<size_t> read(std::span<uint8_t> buf) override { return resumable::decode(*d_, buf); }
  // Between members a restart is possible; inside one, only at a deflate block boundary with
  // another block to come. After the last block only the member's trailer is left, so that
  // boundary does not count.
  bool at_restart_point() const override {
    if (d_->finished) return false;
    if (!d_->in_member) return true;
    const resumable::StopFlags& f = d_->inflater.flags();
    return !d_->member_ended && f.at_boundary && !f.last_block;
  }
  resumable::GzipDecoder& decoder() { return *d_; }

 private:
  std::unique_ptr<resumable::GzipDecoder> d_;
};

}  // namespace

Result<std::unique_ptr<stream::DecodePass>> GzipReader::start_pass(uint32_t) const {
  return std::unique_ptr<stream::DecodePass>(std::make_unique<raw::StreamPass<GzipReader>>(*this));
}

Result<std::unique_ptr<stream::StreamCursor>> GzipReader::open_cursor(const stream::Resume* at) const {
  auto c = TRY(open_at(*this, at));
  return std::unique_ptr<stream::StreamCursor>(std::move(c));
}

Result<std::unique_ptr<GzipCursor>> open_at(const GzipReader& reader, const stream::Resume* at) {
  const storage::ArchiveStorage& s = *reader.archive_storage();
  uint64_t end = raw::data_end(s, reader.tail());
  resumable::DeflatePoint point;
  // Without a point the default DeflatePoint stands and decoding begins at the start. A point from
  // another kind of stream is refused before its bit and window are used.
  if (at) {
    if (!at->stream) return fail(raw::NOT_A_STREAM_POINT);
    const stream::StreamPoint& sp = *at->stream;
    if (sp.kind != stream::StreamKind::Gzip) return fail(raw::other_kind_refusal(sp.kind));
    point.bit = at->bit;
    point.window = sp.window;
    point.member_start = sp.member_start;
    point.member_crc = sp.member_crc;
    point.member_length = sp.member_len;
  }
  auto decoder = TRY(resumable::open_member_at(raw::storage_read_at(s, reader.tail()), end, point));
  // Taken before the move: the decoder keeps its heap address when its owner moves into the
  // source, so the reference lasts as long as the cursor's core.
  resumable::GzipDecoder& d = *decoder;
  auto source = std::make_unique<GzipSource>(std::move(decoder));
  const raw::StreamContent& content = reader.stream_summary().content;
  if (content.single)
    return std::make_unique<GzipCursor>(
        raw::CursorCore::single(std::move(source), content.name, content.size, at ? at->written : 0), d);
  if (!at) return std::make_unique<GzipCursor>(raw::CursorCore::tar(std::move(source)), d);
  auto core = TRY(raw::CursorCore::tar_at(std::move(source), at->stream->at, at->stream->tar_pos, at->written));
  return std::make_unique<GzipCursor>(std::move(core), d);
}

Result<stream::Resume> GzipCursor::resume_point() {
  raw::CursorPosition pos = TRY(core_.position());
  auto point = TRY(resumable::capture_point(decoder_));
  // An empty point is a successful answer from the capture, so it has to be turned into an error
  // here.
  if (!point) return fail("the compressed stream cannot be resumed here");
  stream::Resume r;
  r.written = pos.written;
  r.bit = point->bit;
  stream::StreamPoint sp;
  sp.kind = stream::StreamKind::Gzip;
  sp.member_start = point->member_start;
  sp.member_crc = point->member_crc;
  sp.member_len = point->member_length;
  sp.window = std::move(point->window);
  sp.tar_pos = pos.tar_pos;
  sp.at = std::move(pos.at);
  r.stream = std::move(sp);
  return r;
}

Result<std::vector<uint8_t>> probe(const storage::ArchiveStorage& s) {
  auto d = TRY(resumable::open_member_at(raw::storage_read_at(s, nullptr), raw::data_end(s, nullptr), {}));
  std::vector<uint8_t> out(512);
  size_t filled = 0;
  // One decode may give fewer bytes than asked for, so this goes on until 512 are held or 0 marks
  // the end: 300 decoded bytes in all give a result of 300.
  while (filled < out.size()) {
    size_t n = TRY(resumable::decode(*d, std::span<uint8_t>(out.data() + filled, out.size() - filled)));
    if (n == 0) break;
    filled += n;
  }
  out.resize(filled);
  return out;
}

Result<raw::Opened<GzipReader>> open_reader(storage::StoragePtr s, const stream::Resume* at, bool single,
                                            std::shared_ptr<const storage::SavedTail> tail) {
  std::string name = raw::archive_name(*s);
  // The steps run in a lambda so that a TRY failing in any of them lands in `built`, where the
  // archive's name is added once.
  auto built = [&]() -> Result<raw::Opened<GzipReader>> {
    raw::StreamContent content;
    if (single) content = TRY(raw::single_content(*s, at, SUFFIXES));
    uint64_t end = raw::data_end(*s, tail);
    raw::start_reading(*s, end, at);
    auto reader =
        std::make_shared<GzipReader>(s, tail, at ? std::optional<stream::Resume>(*at) : std::nullopt, content);
    auto listing = TRY(reader->take_listing(at, single));
    return raw::Opened<GzipReader>{reader, raw::unit_of_listing(std::move(listing)),
                                   single ? archive::Kind::Gz : archive::Kind::TarGz, end};
  }();
  if (!built) return fail(raw::as_damage(std::move(built.error())).context("checking {} (nothing was changed)", name));
  return built;
}

Result<raw::Opened<GzipReader>> open_reader_explained(storage::StoragePtr s, const stream::Resume* at,
                                                      std::shared_ptr<const storage::SavedTail> tail) {
  return raw::with_single_file_advice(open_reader(std::move(s), at, true, std::move(tail)));
}

}  // namespace kestrune::inline archive::gzip
