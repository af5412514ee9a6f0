/*
 * Converts resume state between the plain structs and the JSON text kept in the journal. Writing
 * appends straight to one output string, nested from `write_resume` through `write_stream_point`
 * to `write_tar_at`. Reading mirrors that nesting on a shared `json::Reader`, which has to stand
 * at the value each parser expects. The shape tables tie the two directions together: a reader
 * callback gets a field's position in its table and switches on that number, so reordering a table
 * means renumbering the matching switch. An error at an inner level is passed up unchanged through
 * `TRY`.
 */
#include "core/archive/stream.hpp"

#include "core/base/hex.hpp"

namespace kestrune::inline archive::stream {

using json::Decoded;
using json::FieldSpec;
using json::Presence;

namespace {

// Indexed by the numeric value of `StreamKind`, so the order must follow the enum's declaration.
constexpr std::string_view KIND_NAMES[] = {"gzip", "xz", "bzip2", "zstd", "7z"};

// Must list the same names in the same order as `KIND_NAMES`: writing uses that array, while
// reading casts a position in this one back to the enum.
constexpr json::VariantSpec KIND_VARIANTS[] = {
    {"gzip", json::VariantKind::Unit}, {"xz", json::VariantKind::Unit}, {"bzip2", json::VariantKind::Unit},
    {"zstd", json::VariantKind::Unit}, {"7z", json::VariantKind::Unit},
};
constexpr json::EnumShape KIND_SHAPE{KIND_VARIANTS};

// `parse_tar_at` tests these positions as bare numbers: 0 boundary, 1 file, 2 skip, 3 end.
constexpr json::VariantSpec TAR_AT_VARIANTS[] = {
    {"boundary", json::VariantKind::Unit},
    {"file", json::VariantKind::Struct},
    {"skip", json::VariantKind::Struct},
    {"end", json::VariantKind::Unit},
};
constexpr json::EnumShape TAR_AT_SHAPE{TAR_AT_VARIANTS};

constexpr FieldSpec FILE_FIELDS[] = {
    {"path", Presence::Required},  {"size", Presence::Required},       {"mode", Presence::Nullable},
    {"mtime", Presence::Nullable}, {"data_start", Presence::Required},
};
constexpr json::RecordShape FILE_SHAPE{"struct variant TarAt::File", FILE_FIELDS};

constexpr FieldSpec SKIP_FIELDS[] = {{"left", Presence::Required}};
constexpr json::RecordShape SKIP_SHAPE{"struct variant TarAt::Skip", SKIP_FIELDS};

// The defaulted entries include those `write_stream_point` may leave out: `kind`, `block`, `level`
// and `combined_crc`. `tar_pos` and `at` are required, as no default could stand for a position.
constexpr FieldSpec POINT_FIELDS[] = {
    {"kind", Presence::Defaulted},          {"member_start", Presence::Defaulted},
    {"member_crc", Presence::Defaulted},    {"member_len", Presence::Defaulted},
    {"window", Presence::Defaulted},        {"block", Presence::Defaulted},
    {"level", Presence::DefaultedNullable}, {"combined_crc", Presence::DefaultedNullable},
    {"tar_pos", Presence::Required},        {"at", Presence::Required},
};
constexpr json::RecordShape POINT_SHAPE{"struct StreamPoint", POINT_FIELDS};

constexpr FieldSpec RESUME_FIELDS[] = {
    {"unit", Presence::Required}, {"written", Presence::Required},         {"bit", Presence::Required},
    {"crc", Presence::Required},  {"stream", Presence::DefaultedNullable}, {"file_crc", Presence::DefaultedNullable},
};
constexpr json::RecordShape RESUME_SHAPE{"struct Resume", RESUME_FIELDS};

}  // namespace

// No range check: `k` must be one of the declared enumerators, or the index runs past the array.
std::string_view kind_name(StreamKind k) { return KIND_NAMES[static_cast<size_t>(k)]; }

// ---- writing

json::Status write_tar_at(std::string& out, const TarAt& at) {
  if (at.is<TarAt::Boundary>()) {
    json::write_escaped_str(out, "boundary");
    return {};
  }
  if (at.is<TarAt::End>()) {
    json::write_escaped_str(out, "end");
    return {};
  }
  // Opened only once the two variants without data have returned, because those are stored as bare
  // strings with no enclosing object.
  json::Object outer(out);
  if (const auto* f = at.get<TarAt::File>()) {
    outer.key("file");
    json::Object o(out);
    json::field_name(o, "path", f->path.native());
    json::field_u64(o, "size", f->size);
    // An empty `mode` or `mtime` is still handed to its helper, unlike `level` in a stream point,
    // whose key is skipped when there is no value.
    json::field_opt_u32(o, "mode", f->mode);
    json::field_opt_time(o, f->mtime);
    json::field_u64(o, "data_start", f->data_start);
    json::end_object(o);
  } else {
    // Cannot be null: the other three alternatives were ruled out above.
    const auto* s = at.get<TarAt::Skip>();
    outer.key("skip");
    json::Object o(out);
    json::field_u64(o, "left", s->left);
    json::end_object(o);
  }
  json::end_object(outer);
  return {};
}

json::Status write_stream_point(std::string& out, const StreamPoint& p) {
  json::Object o(out);
  // Gzip is the member's initial value, so leaving the key out reads back as gzip. An xz point at
  // block 3 stores both `kind` and `block`; one at block 0 stores only `kind`.
  if (p.kind != StreamKind::Gzip) json::field_str(o, "kind", kind_name(p.kind));
  json::field_bool(o, "member_start", p.member_start);
  json::field_u32(o, "member_crc", p.member_crc);
  json::field_u64(o, "member_len", p.member_len);
  // Two digits per byte, so a full 32768-byte window takes 65536 characters.
  json::field_str(o, "window", hex::encode(p.window));
  if (p.block != 0) json::field_u64(o, "block", p.block);
  if (p.level) json::field_u64(o, "level", *p.level);
  // Tests presence, not value: a combined CRC of 0 is still stored, whereas a `block` of 0 is
  // dropped.
  if (p.combined_crc) json::field_u32(o, "combined_crc", *p.combined_crc);
  json::field_u64(o, "tar_pos", p.tar_pos);
  // The key goes out first because `write_tar_at` appends only the bare value.
  o.key("at");
  TRY(write_tar_at(out, p.at));
  json::end_object(o);
  return {};
}

json::Status write_resume(std::string& out, const Resume& r) {
  json::Object o(out);
  json::field_u64(o, "unit", r.unit);
  json::field_u64(o, "written", r.written);
  json::field_u64(o, "bit", r.bit);
  json::field_u32(o, "crc", r.crc);
  if (r.stream) {
    o.key("stream");
    TRY(write_stream_point(out, *r.stream));
  }
  if (r.file_crc) json::field_u32(o, "file_crc", *r.file_crc);
  json::end_object(o);
  return {};
}

// ---- reading

Decoded<StreamKind> parse_stream_kind(json::Reader& r) {
  // The position found in `KIND_VARIANTS` is the enum value: "7z" is at 4, which is `SevenZ`.
  size_t k = TRY(r.unit_enumeration(KIND_SHAPE));
  return static_cast<StreamKind>(k);
}

Decoded<std::vector<uint8_t>> parse_window(json::Reader& r) {
  std::string text = TRY(r.text());
  auto bytes = hex::decode(text);
  // Text that does not decode becomes a reader error, so a damaged window fails the whole resume
  // instead of yielding a shortened history.
  if (!bytes) return std::unexpected(r.error(std::string(bytes.error())));
  return std::move(*bytes);
}

Decoded<TarAt> parse_tar_at(json::Reader& r) {
  TarAt at;
  // The callback reads the body of a variant that has one. For {"skip":{"left":1024}} the variant
  // is 2, so the else branch runs and `left` becomes 1024.
  size_t k = TRY(r.enumeration(TAR_AT_SHAPE, [&](size_t variant) -> Decoded<void> {
    if (variant == 1) {
      TarAt::File f;
      TRY(r.record(FILE_SHAPE, [&](size_t i) -> Decoded<void> {
        switch (i) {
          case 0:
            f.path = TRY(r.name());
            break;
          case 1:
            f.size = TRY(r.u64());
            break;
          case 2:
            f.mode = TRY(r.u32());
            break;
          case 3:
            f.mtime = TRY(r.i64());
            break;
          case 4:
            f.data_start = TRY(r.u64());
            break;
        }
        return {};
      }));
      at = std::move(f);
    } else {
      TarAt::Skip s;
      // The index is ignored because the shape has a single field.
      TRY(r.record(SKIP_SHAPE, [&](size_t) -> Decoded<void> {
        s.left = TRY(r.u64());
        return {};
      }));
      at = s;
    }
    return {};
  }));
  // The variants without a body are set here, from the returned position; for 1 and 2 the callback
  // has already filled `at`.
  if (k == 0) at = TarAt::Boundary{};
  if (k == 3) at = TarAt::End{};
  return at;
}

Decoded<StreamPoint> parse_stream_point(json::Reader& r) {
  StreamPoint p;
  // Case numbers are positions in `POINT_FIELDS`. A member no case assigns keeps its initial value
  // from the struct.
  TRY(r.record(POINT_SHAPE, [&](size_t i) -> Decoded<void> {
    switch (i) {
      case 0:
        p.kind = TRY(parse_stream_kind(r));
        break;
      case 1:
        p.member_start = TRY(r.boolean());
        break;
      case 2:
        p.member_crc = TRY(r.u32());
        break;
      case 3:
        p.member_len = TRY(r.u64());
        break;
      case 4:
        p.window = TRY(parse_window(r));
        break;
      case 5:
        p.block = TRY(r.u64());
        break;
      case 6:
        p.level = TRY(r.u8());
        break;
      case 7:
        p.combined_crc = TRY(r.u32());
        break;
      case 8:
        p.tar_pos = TRY(r.u64());
        break;
      case 9:
        p.at = TRY(parse_tar_at(r));
        break;
    }
    return {};
  }));
  return p;
}

Decoded<Resume> parse_resume(json::Reader& r) {
  Resume res;
  TRY(r.record(RESUME_SHAPE, [&](size_t i) -> Decoded<void> {
    switch (i) {
      case 0:
        res.unit = TRY(r.u64());
        break;
      case 1:
        res.written = TRY(r.u64());
        break;
      case 2:
        res.bit = TRY(r.u64());
        break;
      case 3:
        res.crc = TRY(r.u32());
        break;
      case 4:
        // Assigning engages the optional, so a resume without a stream point stays distinct from
        // one whose point holds only defaults.
        res.stream = TRY(parse_stream_point(r));
        break;
      case 5:
        res.file_crc = TRY(r.u32());
        break;
    }
    return {};
  }));
  return res;
}

}  // namespace kestrune::inline archive::stream
