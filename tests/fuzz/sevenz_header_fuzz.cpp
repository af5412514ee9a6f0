// The 7z signature header and the header it points to, from untrusted bytes.
// An input that starts with a signature header is an archive whose next
// header is parsed wherever it says (its CRC not asked, so that mutations get
// through); any other input is parsed as a header itself. What parses must
// hold together: every index in range, every file inside its block.
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>

#include "core/archive/sevenz/header.hpp"

using namespace kestrune;

namespace {

void check_streams(const sevenz::Streams& s) {
  uint64_t streams = 0;
  for (const sevenz::Folder& f : s.folders) {
    uint64_t inputs = 0, outputs = 0;
    for (const sevenz::Coder& c : f.coders) inputs += c.inputs, outputs += c.outputs;
    if (f.main_output() >= outputs || f.unpack_sizes.size() != outputs) __builtin_trap();
    for (const sevenz::BindPair& b : f.binds)
      if (b.in >= inputs || b.out >= outputs) __builtin_trap();
    for (uint64_t p : f.packed)
      if (p >= inputs) __builtin_trap();
    if (f.first_pack_stream != streams) __builtin_trap();
    streams += f.packed.size();
  }
  // Pack streams no block takes are the opening's to refuse; more taken than
  // there are never parses.
  if (streams > s.pack_sizes.size() || s.sub_sizes.size() != s.sub_crcs.size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> bytes(data, size);
  sevenz::Limits limits{.archive_length = size, .max_entries = 100'000};
  auto sig = sevenz::parse_signature(bytes, size);
  if (sig) {
    if (sig->blank) return 0;
    bytes = bytes.subspan(sevenz::SIGNATURE_HEADER_SIZE + sig->next_offset, sig->next_size);
  }
  auto parsed = sevenz::parse_header(bytes, limits);
  if (!parsed) {
    if (!sevenz::header_error(parsed.error())) __builtin_trap();
    return 0;
  }
  if (const auto* e = std::get_if<sevenz::EncodedHeader>(&*parsed)) {
    check_streams(e->streams);
    if (e->streams.folders.empty()) __builtin_trap();
    return 0;
  }
  const auto& h = std::get<sevenz::Header>(*parsed);
  check_streams(h.streams);
  if (h.folder_files.size() != h.streams.folders.size()) __builtin_trap();
  for (size_t b = 0; b < h.folder_files.size(); ++b) {
    const sevenz::Folder& f = h.streams.folders[b];
    uint64_t at = 0;  // where the file's data starts in its block
    for (uint64_t i : h.folder_files[b]) {
      if (i >= h.files.size()) __builtin_trap();
      const sevenz::File& file = h.files[i];
      if (file.folder() != b || at > f.unpack_size() || file.size > f.unpack_size() - at) __builtin_trap();
      at += file.size;
    }
  }
  return 0;
}
