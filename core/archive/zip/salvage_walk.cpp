/*
 * Reads a ZIP's entries from their local headers, so that a lost or damaged index does not stop
 * the walk. forward moves from header to header and asks the visitor where to go on: at a
 * position, by searching, or not at all. For one entry, classify chooses how to read it or refuses
 * it, read_data passes the decoded bytes to the sink while counting them, and judge turns the
 * outcome into a fault and the next position. indexed_header builds the same EntryHeader from an
 * index record. Failures to read the archive travel as errors, damage in an entry as outcomes and
 * faults.
 */
#include "core/archive/zip/salvage_walk.hpp"

#include <algorithm>
#include <cstring>
#include <map>

#include "core/archive/names.hpp"
#include "core/base/arith.hpp"
#include "core/base/crc32.hpp"
#include "core/base/endian.hpp"
#include "core/base/text.hpp"

namespace kestrune::inline archive::zip::walk {

bool index_signature(uint32_t sig) {
  return sig == zip::SIG_CENTRAL || sig == zip::SIG_END || sig == zip::SIG_ZIP64_END;
}

namespace {

bool walk_signature(uint32_t sig) { return sig == zip::SIG_LOCAL || index_signature(sig); }

// Of the two lengths of a data descriptor whose bytes begin `b`, with 4-byte
// or 8-byte sizes: the short one, unless only the long one is followed by a
// signature the walk knows.
uint64_t fitting_length(std::span<const uint8_t> b, uint64_t short_len) {
  // For a signed descriptor short_len is 16: a signature at 24 and none at 16 gives 24, while both
  // or neither gives 16. Looking behind the longest form takes 24 + 4 bytes, which is why callers
  // read 28.
  auto followed = [&](uint64_t len) { return b.size() >= len + 4 && walk_signature(le32(b.data() + len)); };
  return !followed(short_len) && followed(short_len + 8) ? short_len + 8 : short_len;
}

// A local header at `i` of the window that is worth stopping at: cut off by
// the window's end, or with a version, method and name a writer would give.
bool plausible_header(std::span<const uint8_t> w, size_t i) {
  // Too few bytes are left to judge by, so the position is accepted; forward reads the header
  // again and reports it as cut when the archive ends inside it.
  if (w.size() - i < zip::LOCAL_HEADER) return true;
  const uint8_t* p = w.data() + i;
  const uint16_t method = le16(p + 8);
  return p[4] <= 63 && (method < 21 || (method >= 93 && method <= 99)) && le16(p + 26) != 0;
}

// The next 'P' of the window at or after `i`, or `end`.
size_t next_p(std::span<const uint8_t> w, size_t i, size_t end) {
  if (i >= end) return end;
  const void* p = std::memchr(w.data() + i, 'P', end - i);
  return p ? static_cast<size_t>(static_cast<const uint8_t*>(p) - w.data()) : end;
}

// The first position at or after `from` whose 4 bytes satisfy `accept`,
// windows of HEADER_WINDOW bytes advancing by BLOCK.
template <class Accept>
Result<std::optional<uint64_t>> search(const Source& source, uint64_t from, Accept accept) {
  for (uint64_t pos = from; pos < source.length; pos += BLOCK) {
    const std::vector<uint8_t> w = TRY(read_at(source, pos, HEADER_WINDOW));
    const size_t end = static_cast<size_t>(std::min<uint64_t>(BLOCK, w.size()));
    // Positions are tried within the first BLOCK bytes, but accept gets the whole window and may
    // look at bytes beyond them. Jumping from 'P' to 'P' with memchr keeps the search fast over
    // long data.
    for (size_t i = next_p(w, 0, end); i < end && w.size() - i >= 4; i = next_p(w, i + 1, end))
      if (w[i + 1] == 'K' && accept(w, i)) return std::optional<uint64_t>(pos + i);
    if (w.size() < HEADER_WINDOW) break;
  }
  return std::optional<uint64_t>();
}

// Whether the AES code at `mac_at` covers the `count` encrypted bytes from
// `from`: a second pass, for data whose end the first found by decoding.
Result<bool> authentic(const Source& source, const EntryHeader& h, const Cipher& c, uint64_t from, uint64_t count,
                       uint64_t mac_at) {
  // A fresh decryptor is needed because the first one was also fed bytes the decoder had read
  // ahead, past the end of the data, and its MAC already includes them. The plain bytes made here
  // are dropped; decrypt is called for its MAC update.
  const size_t salt = zip::crypto::aes_salt_length(h.aes->strength);
  zip::crypto::AesDecryptor aes = TRY(zip::crypto::AesDecryptor::open(
      c.password, h.aes->strength, std::span(c.aes_head).first(salt), std::span(c.aes_head).subspan(salt)));
  for (uint64_t done = 0; done < count;) {
    std::vector<uint8_t> b = TRY(read_at(source, from + done, std::min(BLOCK, count - done)));
    if (b.empty()) return false;
    TRY(aes.decrypt(b));
    done += b.size();
  }
  const std::vector<uint8_t> mac = TRY(read_at(source, mac_at, zip::crypto::AES_MAC_LENGTH));
  return mac.size() == zip::crypto::AES_MAC_LENGTH && aes.authentic(mac);
}

}  // namespace

std::string decoded_name(std::string_view raw, uint16_t flags) {
  if (flags & zip::FLAG_UTF8) return text::lossy_utf8(raw);
  return names::decode_default(raw);
}

Result<std::vector<uint8_t>> read_at(const Source& source, uint64_t offset, uint64_t count) {
  // Reads past the end are shortened, not failed: in a 100-byte archive, 30 bytes at 90 come back
  // as 10, and an offset of 100 gives none. Callers compare the size they get with the size they
  // asked for to learn that the archive ends there.
  if (offset >= source.length) return std::vector<uint8_t>();
  std::vector<uint8_t> out(static_cast<size_t>(std::min(count, source.length - offset)));
  if (auto r = source.read(offset, out); !r) return fail(std::move(r.error()).context("reading the archive"));
  return out;
}

Result<std::optional<uint64_t>> find_next_header(const Source& source, uint64_t from) {
  return search(source, from, [](std::span<const uint8_t> w, size_t i) {
    return le32(w.data() + i) == zip::SIG_LOCAL && plausible_header(w, i);
  });
}

Result<std::optional<uint64_t>> find_index(const Source& source, uint64_t from) {
  return search(source, from, [](std::span<const uint8_t> w, size_t i) { return index_signature(le32(w.data() + i)); });
}

Result<std::optional<Descriptor>> descriptor_length(const Source& source, uint64_t at) {
  // A descriptor is a CRC and two sizes, with or without a signature in front, so its short form
  // takes 16 or 12 bytes and the CRC sits at 4 or 0. No value means the archive ends inside it.
  const std::vector<uint8_t> b = TRY(read_at(source, at, 28));
  const bool signed_form = b.size() >= 4 && le32(b.data()) == zip::SIG_DESCRIPTOR;
  const uint64_t short_len = signed_form ? 16 : 12;
  if (b.size() < short_len) return std::optional<Descriptor>();
  return std::optional<Descriptor>(Descriptor{fitting_length(b, short_len), le32(b.data() + (signed_form ? 4 : 0))});
}

EntryHeader read_header(std::span<const uint8_t> bytes, uint64_t offset) {
  NameArena names;
  const zip::Entry e = zip::parse_local_header(bytes, offset, names);
  EntryHeader h;
  h.offset = offset;
  h.name = decoded_name(e.raw_name(), e.flags);
  h.flags = e.flags;
  h.method = e.method;
  h.dos_time = e.dos_time;
  h.aes = e.aes();
  // The extra field's time is preferred; the DOS fields serve when it is absent.
  h.mtime = e.has_extra_time ? std::optional<archive::Time>(archive::Time{e.extra_time_sec, e.extra_time_nsec})
                             : archive::from_checked_dos_time(e.dos_date, e.dos_time);
  h.crc = e.crc32;
  h.compressed = e.compressed_size;
  h.uncompressed = e.uncompressed_size;
  h.data_start = *e.data_start();
  return h;
}

Result<std::optional<uint64_t>> find_start(const Source& source) {
  const std::vector<uint8_t> head = TRY(read_at(source, 0, 4));
  // A signature at the very start is taken without the plausibility test that find_next_header
  // applies, so an unusual first header still begins the walk.
  if (head.size() == 4 && le32(head.data()) == zip::SIG_LOCAL) return std::optional<uint64_t>(0);
  return find_next_header(source, 0);
}

Result<bool> descriptor_at_size(const Source& source, const EntryHeader& h, uint64_t data_end) {
  // With fewer than 12 bytes left there is nothing to contradict the header's size, so it stands.
  // The first comparison also keeps the subtraction from wrapping when the size points past the
  // end.
  if (data_end > source.length || source.length - data_end < 12) return true;
  const std::vector<uint8_t> b = TRY(read_at(source, data_end, 24));
  // Compares the compressed size as 4 and as 8 bytes, since a descriptor does not say which it
  // uses. It follows the CRC: at 8 behind a signature, at 4 without one.
  auto sized = [&](size_t at) {
    return (b.size() >= at + 4 && le32(b.data() + at) == h.compressed) ||
           (b.size() >= at + 8 && le64(b.data() + at) == h.compressed);
  };
  if (b.size() >= 4 && le32(b.data()) == zip::SIG_DESCRIPTOR && sized(8)) return true;
  return sized(4);
}

Result<Data> read_stored(const Source& source, const EntryHeader& h, const Sink& sink) {
  Data d;
  const uint64_t start = h.data_start;
  // A damaged size near the top of the range would wrap to an end below the start and read as
  // empty data. Saturated, it runs on to the archive's end and comes out as EndsInside.
  const uint64_t end = add_sat(start, h.compressed);
  for (uint64_t pos = start; pos < end;) {
    const std::vector<uint8_t> b = TRY(read_at(source, pos, std::min(BLOCK, end - pos)));
    if (b.empty()) {
      d.outcome = Data::Outcome::EndsInside;
      return d;
    }
    d.crc = crc32_update(d.crc, b);
    d.size += b.size();
    TRY(sink(b));
    pos += b.size();
  }
  d.end = end;
  return d;
}

Result<Cipher> open_cipher(const Source& source, const EntryHeader& h, const std::string& password) {
  Cipher c;
  if (h.aes) {
    const size_t salt = zip::crypto::aes_salt_length(h.aes->strength);
    // The bytes around the data that belong to the cipher. For AES-256 that is 16 of salt and 2 of
    // verifier in front and 10 of code behind, 28 of the entry's compressed size.
    c.head = salt + zip::crypto::AES_VERIFIER_LENGTH;
    c.tail = zip::crypto::AES_MAC_LENGTH;
    c.aes_head = TRY(read_at(source, h.data_start, c.head));
    if (c.aes_head.size() < c.head) {
      c.lost = CipherLoss::EndsInside;
      return c;
    }
    auto opened = zip::crypto::AesDecryptor::open(password, h.aes->strength, std::span(c.aes_head).first(salt),
                                                 std::span(c.aes_head).subspan(salt));
    if (!opened) {
      // A wrong password is a finding about this entry and goes into lost; other failures of open
      // are passed up as errors.
      if (!find<WrongPassword>(opened.error())) return fail(std::move(opened.error()));
      c.lost = CipherLoss::WrongPassword;
      return c;
    }
    c.aes.emplace(std::move(*opened));
    c.password = password;
    return c;
  }
  c.head = 12;
  std::vector<uint8_t> header = TRY(read_at(source, h.data_start, c.head));
  if (header.size() < c.head) {
    c.lost = CipherLoss::EndsInside;
    return c;
  }
  zip::crypto::ZipCrypto zc(password);
  // Decrypting the 12 bytes also moves the keys to where the data begins, so the copy kept in the
  // cipher must be made after this. The last byte is the check byte.
  zc.decrypt(header);
  // A check byte made from the local header's CRC where the index records
  // another is the right password for damaged records.
  const bool fits = zip::crypto_check_fits(header[11], h.crc, h.flags, h.dos_time) ||
                    (h.local_crc && zip::crypto_check_fits(header[11], *h.local_crc, h.flags, h.dos_time));
  if (!fits) c.lost = CipherLoss::WrongPassword;
  else c.zip_crypto.emplace(zc);
  return c;
}

Result<Data> read_coded(const Source& source, const EntryHeader& h, uint16_t method, bool size_known, Cipher& cipher,
                        const Sink& sink) {
  Data d;
  // The compressed size includes the cipher's own bytes. A smaller one cannot be right, and
  // refusing it here keeps the subtraction for limit from wrapping: an AES-256 entry of 100 bytes
  // leaves 72, one of 20 stops here.
  if (size_known && h.compressed < cipher.head + cipher.tail) {
    d.outcome = Data::Outcome::DoesNotDecode;
    return d;
  }
  const uint64_t start = h.data_start + cipher.head;
  const uint64_t limit = size_known ? h.compressed - cipher.head - cipher.tail : UINT64_MAX - start;
  uint64_t fed = 0;
  bool archive_ended = false;  // more of the data was asked for past the archive's end
  bool failed = false;         // reading the archive failed: no fault of the data
  // Feeds the decoder with decrypted bytes and stops at limit. fed counts what was taken from the
  // archive, which later tells where the data ended. An empty read at limit is the normal end; one
  // below it sets archive_ended, and failed marks errors that must not be blamed on the entry's
  // data.
  codecs::Source input = [&](std::span<uint8_t> buf) -> Result<size_t> {
    const uint64_t at = start + fed;
    const uint64_t here = at < source.length ? source.length - at : 0;
    const size_t n = static_cast<size_t>(std::min<uint64_t>({buf.size(), limit - fed, here}));
    if (!n) {
      archive_ended = fed < limit && buf.size() > 0;
      return 0;
    }
    auto r = source.read(at, buf.first(n));
    if (!r) {
      failed = true;
      return fail(std::move(r.error()).context("reading the archive"));
    }
    fed += n;
    if (auto dec = cipher.decrypt(buf.first(n)); !dec) {
      failed = true;
      return fail(std::move(dec.error()));
    }
    return n;
  };
  std::unique_ptr<codecs::Reader> decoder;
  if (method != zip::METHOD_STORED) decoder = TRY(zip::method_reader(method, input));
  // LZMA without its end marker ends with its uncompressed size.
  const bool open_ended = method == zip::METHOD_LZMA && !(h.flags & zip::FLAG_LZMA_END_MARKER);
  // Without the marker the decoder cannot tell where to stop, so it is asked for no more than the
  // declared size; once d.size reaches it, want is empty and the loop ends.
  const uint64_t most = open_ended ? h.uncompressed : UINT64_MAX;
  std::vector<uint8_t> out(static_cast<size_t>(BLOCK));
  for (;;) {
    const auto want = std::span(out).first(static_cast<size_t>(std::min<uint64_t>(out.size(), most - d.size)));
    if (want.empty()) break;
    auto n = decoder ? decoder->read(want) : input(want);
    if (!n) {
      if (failed) return fail(std::move(n.error()));
      // A decoder error after the archive ran out is put down to the missing bytes, not to damage
      // in those that were there.
      d.outcome = archive_ended ? Data::Outcome::EndsInside : Data::Outcome::DoesNotDecode;
      return d;
    }
    if (!*n) break;
    auto bytes = std::span<const uint8_t>(out).first(*n);
    d.crc = crc32_update(d.crc, bytes);
    d.size += *n;
    TRY(sink(bytes));
  }
  // Asking for input past the archive's end is harmless when the decoder has already finished its
  // stream; otherwise, and for stored data, bytes are missing.
  if (archive_ended && !(decoder && decoder->finished())) {
    d.outcome = Data::Outcome::EndsInside;
    return d;
  }
  if (!size_known) {
    // The decoder may have been handed more than its stream needed. With 4096 bytes fed and 96
    // left unused, the data is 4000 bytes long and the entry ends after those and the cipher's
    // tail.
    const uint64_t used = fed - (decoder ? decoder->unused_input() : 0);
    d.end = start + used + cipher.tail;
    if (d.end > source.length) d.outcome = Data::Outcome::EndsInside;
    else if (cipher.aes && !TRY(authentic(source, h, cipher, start, used, start + used)))
      d.outcome = Data::Outcome::MacMismatch;
    return d;
  }
  // The header's size decides where the entry ends, even when the decoder stopped before it.
  d.end = h.data_start + h.compressed;
  if (cipher.aes) {
    // The code covers every encrypted byte, also those the decoder did not need.
    while (fed < limit && !archive_ended) TRY(input(out));
    if (archive_ended) {
      d.outcome = Data::Outcome::EndsInside;
      return d;
    }
    const std::vector<uint8_t> mac = TRY(read_at(source, start + limit, zip::crypto::AES_MAC_LENGTH));
    if (mac.size() < zip::crypto::AES_MAC_LENGTH) d.outcome = Data::Outcome::EndsInside;
    else if (!cipher.aes->authentic(mac)) d.outcome = Data::Outcome::MacMismatch;
  }
  return d;
}

// Finds the end of stored data by testing each descriptor signature against the bytes before it.
// CRC and count run along with the output, so a candidate is the real end when its CRC and both
// sizes equal them. A signature that fails the test is part of the data and reaches the sink with
// the bytes that follow. Because bytes are handed on as the search goes, the sink may already hold
// data when no descriptor turns up.
Result<Data> read_stored_to_descriptor(const Source& source, const EntryHeader& h, const Sink& sink) {
  Data d;
  const uint64_t start = h.data_start;
  for (uint64_t pos = start;; pos += BLOCK) {
    if (pos - start > DESCRIPTOR_SEARCH_LIMIT) {
      d.outcome = Data::Outcome::NoDescriptor;
      return d;
    }
    const std::vector<uint8_t> w = TRY(read_at(source, pos, DESCRIPTOR_WINDOW));
    const size_t end = static_cast<size_t>(std::min<uint64_t>(BLOCK, w.size()));
    size_t emitted = 0;  // bytes of this window handed on and counted
    auto advance = [&](size_t to) -> Result<void> {
      auto bytes = std::span<const uint8_t>(w).subspan(emitted, to - emitted);
      d.crc = crc32_update(d.crc, bytes);
      d.size += bytes.size();
      emitted = to;
      return sink(bytes);
    };
    for (size_t i = next_p(w, 0, end); i < end && w.size() - i >= 16; i = next_p(w, i + 1, end)) {
      if (le32(w.data() + i) != zip::SIG_DESCRIPTOR) continue;
      // The bytes up to the candidate must be counted before it is tested, as its CRC and sizes
      // speak of exactly those.
      TRY(advance(i));
      const uint8_t* p = w.data() + i;
      const uint64_t count = d.size;
      if (le32(p + 4) != d.crc) continue;
      const bool short_fits = le32(p + 8) == count && le32(p + 12) == count;
      const bool long_fits = w.size() - i >= 24 && le64(p + 8) == count && le64(p + 16) == count;
      if (!short_fits && !long_fits) continue;
      // Small counts read alike in both forms (an empty ZIP64 entry's are all
      // zeros): then what follows tells them apart.
      const uint64_t length = short_fits && long_fits ? fitting_length(TRY(read_at(source, pos + i, 28)), 16)
                              : short_fits            ? 16
                                                      : 24;
      // The descriptor is kept with its settled length, so judge need not read it again and choose
      // between the two forms without the counts.
      d.descriptor = Descriptor{length, d.crc};
      d.end = pos + i;
      return d;
    }
    if (w.size() < DESCRIPTOR_WINDOW) {
      d.outcome = Data::Outcome::EndsInside;
      return d;
    }
    TRY(advance(end));
  }
}

Result<std::optional<Sizes>> sizes_from_descriptor(const Source& source, uint64_t start) {
  for (uint64_t pos = start; pos - start <= DESCRIPTOR_SEARCH_LIMIT; pos += BLOCK) {
    const std::vector<uint8_t> w = TRY(read_at(source, pos, DESCRIPTOR_WINDOW));
    const size_t end = static_cast<size_t>(std::min<uint64_t>(BLOCK, w.size()));
    for (size_t i = next_p(w, 0, end); i < end && w.size() - i >= 16; i = next_p(w, i + 1, end)) {
      const uint8_t* p = w.data() + i;
      if (le32(p) != zip::SIG_DESCRIPTOR) continue;
      // A descriptor names its own distance from the start: for data at 1000 and a signature at
      // 1500, the compressed size must read 500. The CRC is not compared, as nothing has been
      // decoded yet; the uncompressed size follows at 12, or at 16 in the 8-byte form.
      const uint64_t distance = pos + i - start;
      if (le32(p + 8) == distance) return std::optional<Sizes>(Sizes{distance, le32(p + 12)});
      if (w.size() - i >= 24 && le64(p + 8) == distance) return std::optional<Sizes>(Sizes{distance, le64(p + 16)});
    }
    if (w.size() < DESCRIPTOR_WINDOW) break;
  }
  return std::optional<Sizes>();
}

uint64_t Reading::data_end() const { return add_sat(header.data_start, header.compressed); }

namespace {

// Past the data whose size the header gives, and its descriptor.
Result<Next> past_known(const Source& source, const Reading& entry) {
  const uint64_t end = entry.data_end();
  if (!entry.descriptor) return Next{Next::Kind::At, end};
  // The next record begins behind the descriptor, whose length is read from its bytes. When the
  // archive ends inside it there is nothing to go on to.
  auto d = TRY(descriptor_length(source, end));
  if (!d) return Next{Next::Kind::Stop, 0};
  return Next{Next::Kind::At, end + d->length};
}

// Past an entry whose data is not taken: over the data when its size is
// known, else on to the search for the next header.
Result<Next> past_untaken(const Source& source, const Reading& entry) {
  if (entry.size_known) return past_known(source, entry);
  return Next{Next::Kind::Search, entry.header.data_start};
}

}  // namespace

Result<std::variant<Reading, Refusal>> classify(const Source& source, const EntryHeader& h,
                                                const std::optional<std::string>& password) {
  using Classified = std::variant<Reading, Refusal>;
  Reading entry;
  entry.header = h;
  // Sizes from an index record are used as they are, so an indexed entry does not have its
  // descriptor looked up, whatever its flag says.
  entry.descriptor = !h.indexed && (h.flags & zip::FLAG_DESCRIPTOR);
  // Some streaming writers put a size in the header that leaves out what
  // they wrote in front of the data (the encryption header): without a
  // descriptor at that size, the data is read as one of unknown size.
  if (entry.descriptor && h.compressed != 0 && !TRY(descriptor_at_size(source, h, entry.data_end()))) {
    // Zero stands for an unknown size, and the size check above is skipped for it, so this second
    // call does not come back here.
    EntryHeader unsized = h;
    unsized.compressed = 0;
    return classify(source, unsized, password);
  }
  entry.size_known = !entry.descriptor || h.compressed != 0;
  // Refusals that need no data, or only the cipher's header.
  auto refuse = [&](Fault fault, uint16_t method = 0) -> Result<Classified> {
    return Classified(Refusal{fault, method, TRY(past_untaken(source, entry))});
  };
  entry.encrypted = (h.flags & zip::FLAG_ENCRYPTED) || h.method == zip::METHOD_AES;
  // An AES entry carries method 99 in its header; the method its data was compressed with is in
  // the AES extra field.
  entry.method = h.aes ? h.aes->method : h.method;
  if (auto why = zip::why_undecodable(h.flags | (entry.encrypted ? zip::FLAG_ENCRYPTED : 0), h.method, h.aes)) {
    if (*why == zip::Undecodable::Method) return refuse(Fault::UnsupportedMethod, entry.method);
    return refuse(*why == zip::Undecodable::MissingAesField ? Fault::DoesNotDecode : Fault::EncryptionUnsupported);
  }
  if (entry.encrypted && !password) return refuse(Fault::Encrypted);
  // Without a size, the end is where the stream ends: stored data that is
  // encrypted, and LZMA without its end marker, do not say where that is,
  // so their descriptor has to.
  const bool marks_end = entry.encrypted
                             ? entry.method != zip::METHOD_STORED
                             : !(entry.method == zip::METHOD_LZMA && !(h.flags & zip::FLAG_LZMA_END_MARKER));
  if (!entry.size_known && !marks_end) {
    // Its descriptor gives the sizes: read as an entry whose header had them.
    auto sizes = TRY(sizes_from_descriptor(source, h.data_start));
    // A compressed size of zero would mean unknown again in the next call and lead back to this
    // point without end. A nonzero one was matched against its descriptor's position, so the call
    // below finds that descriptor and treats the size as known.
    if (!sizes || sizes->compressed == 0) return refuse(Fault::NoEnd);
    EntryHeader sized = h;
    sized.compressed = sizes->compressed;
    sized.uncompressed = sizes->uncompressed;
    return classify(source, sized, password);
  }
  if (entry.encrypted) {
    entry.cipher.emplace(TRY(open_cipher(source, h, *password)));
    if (entry.cipher->lost == CipherLoss::EndsInside) return Classified(Refusal{Fault::EndsInside, 0, Next{}});
    if (entry.cipher->lost) return refuse(Fault::WrongPassword);
  }
  return Classified(std::move(entry));
}

Result<Data> read_data(const Source& source, Reading& entry, const Sink& sink) {
  const EntryHeader& h = entry.header;
  // Stands in for the cipher of an unencrypted entry, so read_coded has one path for both. Stored
  // data without encryption goes to its own readers: by size when that is known, else by searching
  // for the descriptor.
  Cipher plain;
  if (entry.method != zip::METHOD_STORED || entry.encrypted)
    return read_coded(source, h, entry.method, entry.size_known, entry.cipher ? *entry.cipher : plain, sink);
  if (entry.size_known) return read_stored(source, h, sink);
  return read_stored_to_descriptor(source, h, sink);
}

Result<Verdict> judge(const Source& source, const Reading& entry, const Data& data) {
  const EntryHeader& h = entry.header;
  switch (data.outcome) {
    case Data::Outcome::EndsInside:
      return Verdict{Fault::EndsInside, Next{}};
    case Data::Outcome::DoesNotDecode:
      // The place where decoding broke says nothing about the entry's end. A known size is stepped
      // over; otherwise the search starts again at the data's first byte.
      return Verdict{Fault::DoesNotDecode, TRY(past_untaken(source, entry))};
    case Data::Outcome::NoDescriptor:
      return Verdict{Fault::CrcMismatch, Next{Next::Kind::Search, h.data_start}};
    case Data::Outcome::MacMismatch: {
      if (entry.size_known) return Verdict{Fault::MacMismatch, TRY(past_known(source, entry))};
      // Although the code does not match, the decoder did find the end of the stream, so the walk
      // goes on right behind it, and behind the descriptor if one can be read.
      Next next{Next::Kind::At, data.end};
      if (entry.descriptor) {
        auto d = TRY(descriptor_length(source, data.end));
        if (d) next.offset += d->length;
      }
      return Verdict{Fault::MacMismatch, next};
    }
    case Data::Outcome::Good:
      break;
  }
  uint32_t expected = h.crc;
  Next next;
  // The CRC to expect comes from the descriptor found while reading, else from one read behind the
  // data, else from the header. With a descriptor, the next record starts after it.
  if (data.descriptor) {
    expected = data.descriptor->crc;
    next = Next{Next::Kind::At, data.end + data.descriptor->length};
  } else if (entry.descriptor) {
    auto d = TRY(descriptor_length(source, data.end));
    if (!d) return Verdict{Fault::EndsInside, Next{}};
    expected = d->crc;
    next = Next{Next::Kind::At, data.end + d->length};
  } else {
    next = Next{Next::Kind::At, data.end};
  }
  // AE-2 leaves the CRC out: its authentication code stands for it.
  const bool check_crc = !(h.aes && h.aes->version == zip::AesVersion::Ae2);
  // A mismatch still carries the next position, since the end of the data was found and the walk
  // need not search.
  if (check_crc && data.crc != expected) return Verdict{Fault::CrcMismatch, next};
  return Verdict{std::nullopt, next};
}

// Returns where the index begins, or no value when the walk ends without reaching one, as after a
// cut header or a Stop.
Result<std::optional<uint64_t>> forward(const Source& source, uint64_t start, const Visitor& visit) {
  std::optional<uint64_t> index_at;
  for (uint64_t pos = start;;) {
    const std::vector<uint8_t> sig = TRY(read_at(source, pos, 4));
    if (sig.size() < 4) break;
    const uint32_t s = le32(sig.data());
    if (index_signature(s)) {
      index_at = pos;
      break;
    }
    if (s != zip::SIG_LOCAL) {
      // Neither a header nor the index lies at pos, so the search begins one byte later. With
      // stray bytes at 500 and a header at 520, the visitor is told of 500 to 520 and the walk
      // resumes at 520. With no header left, the gap runs to the index, or to the archive's end.
      if (auto next = TRY(find_next_header(source, pos + 1))) {
        visit.skipped(pos, *next);
        pos = *next;
        continue;
      }
      index_at = TRY(find_index(source, pos + 1));
      visit.skipped(pos, index_at.value_or(source.length));
      break;
    }
    const std::vector<uint8_t> fixed = TRY(read_at(source, pos, zip::LOCAL_HEADER));
    if (fixed.size() < zip::LOCAL_HEADER) {
      visit.cut_header(std::nullopt, pos);
      break;
    }
    const auto [nlen, xlen] = zip::local_name_extra_lengths(fixed);
    const std::vector<uint8_t> all = TRY(read_at(source, pos, zip::LOCAL_HEADER + nlen + xlen));
    if (all.size() < zip::LOCAL_HEADER + nlen + xlen) {
      std::optional<std::string> name;
      // The name comes before the extra field, so a header cut inside the extra field can still be
      // reported by name.
      if (all.size() >= zip::LOCAL_HEADER + nlen)
        name = decoded_name(std::string_view(reinterpret_cast<const char*>(all.data()) + zip::LOCAL_HEADER, nlen),
                            le16(all.data() + 6));
      visit.cut_header(std::move(name), pos);
      break;
    }
    const EntryHeader header = read_header(all, pos);
    const Next next = TRY(visit.entry(header));
    if (next.kind == Next::Kind::Stop) break;
    if (next.kind == Next::Kind::At) {
      pos = next.offset;
      continue;
    }
    if (auto found = TRY(find_next_header(source, next.offset))) {
      pos = *found;
      continue;
    }
    // No further header follows, so what remains to be found is the index.
    index_at = TRY(find_index(source, next.offset));
    break;
  }
  return index_at;
}

Result<std::optional<IntactIndex>> read_intact_index(const Source& source) {
  const std::optional<IntactIndex> not_intact;
  // A failure here means there is no index to rely on, not an error for the caller, who gets an
  // empty result; the same goes for an archive without entries.
  auto read = zip::read_archive(source.read, source.length, zip::IndexMode::Strict);
  if (!read || read->entries.empty()) return not_intact;
  IntactIndex index{std::move(*read), {}};
  if (!zip::read_central_directory(index.archive, source.read)) return not_intact;
  const std::vector<zip::Entry>& entries = index.archive.entries;
  // The walk's order; of one name, the entry written last.
  std::vector<size_t> order(entries.size());
  // Positions are sorted instead of the entries themselves, so the numbers in index.order point
  // into entries as the archive lists them.
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return entries[a].header_offset < entries[b].header_offset; });
  // Two records for one local entry: not an index to read the archive by.
  for (size_t i = 1; i < order.size(); ++i)
    if (entries[order[i]].header_offset == entries[order[i - 1]].header_offset) return not_intact;
  std::map<std::string, uint64_t> last;
  // Offsets are visited in rising order, so the last assignment for a name is its highest. With
  // "a" at 0 and 300 and "b" at 100, last holds 300 and 100, and the next loop keeps "b" and then
  // the second "a".
  for (size_t i : order) last[decoded_name(entries[i].raw_name(), entries[i].flags)] = entries[i].header_offset;
  for (size_t i : order)
    if (last[decoded_name(entries[i].raw_name(), entries[i].flags)] == entries[i].header_offset)
      index.order.push_back(i);
  return std::optional<IntactIndex>(std::move(index));
}

Result<EntryHeader> indexed_header(const Source& source, const zip::Entry& e) {
  const std::vector<uint8_t> fixed = TRY(read_at(source, e.header_offset, zip::LOCAL_HEADER));
  const auto [nlen, xlen] = zip::local_name_extra_lengths(fixed);
  const std::vector<uint8_t> all = TRY(read_at(source, e.header_offset, zip::LOCAL_HEADER + nlen + xlen));
  EntryHeader h = read_header(all, e.header_offset);
  // Keeps the local header's values for the comparison below, before the record's values replace
  // them in h. The modification time is not replaced and stays the local header's.
  const EntryHeader local = h;
  h.name = decoded_name(e.raw_name(), e.flags);
  h.flags = e.flags;
  h.method = e.method;
  h.dos_time = e.dos_time;
  if (e.aes()) h.aes = e.aes();
  h.crc = e.crc32;
  h.compressed = e.compressed_size;
  h.uncompressed = e.uncompressed_size;
  h.data_start = *e.data_start();
  h.indexed = true;
  // A local header that disagrees with its record on the CRC or the sizes
  // alone, whose data by its own size ends where a record begins, is taken
  // as the one written with the data.
  using zip::LocalCheck;
  const bool only_crc_or_sizes =
      zip::disagrees(e.local_check) && !(local.flags & zip::FLAG_DESCRIPTOR) &&
      !zip::names_field(e.local_check, LocalCheck::Method | LocalCheck::Encryption | LocalCheck::DescriptorCrc |
                                           LocalCheck::DescriptorSize);
  if (!only_crc_or_sizes) return h;
  // Tests the local size by what lies behind it: with data at 100 and a local size of 50, a known
  // signature at 150 shows that the data ends there, and the local CRC and sizes win over the
  // record's.
  const std::vector<uint8_t> next = TRY(read_at(source, add_sat(h.data_start, local.compressed), 4));
  if (next.size() == 4 && walk_signature(le32(next.data()))) {
    h.crc = local.crc;
    h.compressed = local.compressed;
    h.uncompressed = local.uncompressed;
  } else if (local.crc != h.crc) {
    // The record's CRC stays the one to check the data by, while open_cipher can also accept a
    // password check byte made from the local one.
    h.local_crc = local.crc;
  }
  return h;
}

// Hands on the central records one after another from `at`. False means they ended at an end
// record; true means they broke off, by the archive's end, an unknown signature or a record that
// does not parse. Records before the break have already been handed on.
Result<bool> read_index_records(const Source& source, uint64_t at,
                                const std::function<Result<void>(const IndexRecord&)>& each) {
  for (uint64_t pos = at;;) {
    const std::vector<uint8_t> fixed = TRY(read_at(source, pos, 46));
    if (fixed.size() < 4 || le32(fixed.data()) != zip::SIG_CENTRAL)
      return fixed.size() < 4 || !index_signature(le32(fixed.data()));
    if (fixed.size() < 46) return true;
    // A central record is 46 fixed bytes and then name, extra field and comment, whose lengths
    // stand at 28, 30 and 32: lengths of 9, 24 and 0 make 79 bytes.
    const uint64_t len = 46 + uint64_t{le16(fixed.data() + 28)} + le16(fixed.data() + 30) + le16(fixed.data() + 32);
    const std::vector<uint8_t> bytes = TRY(read_at(source, pos, len));
    if (bytes.size() < len) return true;
    NameArena names;
    auto parsed = zip::parse_central_record(bytes, names);
    if (!parsed) return true;
    pos += parsed->second;
    const zip::Entry& e = parsed->first;
    IndexRecord record;
    record.header_offset = e.header_offset;
    record.name = decoded_name(e.raw_name(), e.flags);
    record.crc = e.crc32;
    const uint8_t host = e.system();
    // The upper 16 bits of the external attributes are taken as a Unix mode for these two host
    // systems; for others the field is not set.
    if (host == 3 || host == 19) record.unix_mode = e.external_attributes >> 16;
    TRY(each(record));
  }
}

}  // namespace kestrune::inline archive::zip::walk
