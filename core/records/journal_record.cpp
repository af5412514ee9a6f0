// The extraction journal record: its stored form, its reading, the file
// Identity record, the damaged-entry line and the renamed-folders rewriting.
#include "core/records/journal_record.hpp"

#include <zlib.h>

#include <algorithm>

#include "core/fs/files.hpp"

namespace kestrune::inline records::journal {

using json::Decoded;
using json::FieldSpec;
using json::Presence;

namespace {

// The order must match DamageReason: damage_reason_name uses the enum value as an index here, and
// parse_damage_reason casts the index it found back to the enum. AfterDamage has the value 2 and
// so is stored as "after_damage"; reordering only one side would make stored reasons read back as
// different ones.
constexpr json::VariantSpec REASON_VARIANTS[] = {
    {"checksum", json::VariantKind::Unit},
    {"decode", json::VariantKind::Unit},
    {"after_damage", json::VariantKind::Unit},
};
constexpr json::EnumShape REASON_SHAPE{REASON_VARIANTS};

// A field's position here is the case number in parse_link, so "mode" at index 4 is handled by
// case 4. A field moved in this table must move in that switch as well. The same pairing holds
// between the other field tables and their parse functions.
constexpr FieldSpec LINK_FIELDS[] = {{"path", Presence::Required},
                                     {"target", Presence::Required},
                                     {"hard", Presence::Required},
                                     {"mtime", Presence::DefaultedNullable},
                                     {"mode", Presence::DefaultedNullable}};
constexpr json::RecordShape LINK_SHAPE{"struct Link", LINK_FIELDS};

// The three lists are Defaulted because write_replace leaves out a list that is empty; only
// "moved" is always written.
constexpr FieldSpec REPLACE_FIELDS[] = {{"moved", Presence::Required},
                                        {"keep", Presence::Defaulted},
                                        {"both", Presence::Defaulted},
                                        {"replacing", Presence::Defaulted}};
constexpr json::RecordShape REPLACE_SHAPE{"struct Replace", REPLACE_FIELDS};

constexpr FieldSpec SAVED_FIELDS[] = {{"count", Presence::Required}, {"crc", Presence::Required}};
constexpr json::RecordShape SAVED_SHAPE{"struct Saved", SAVED_FIELDS};

// "reread_from" is Defaulted because write_damaged omits it when it is 0.
constexpr FieldSpec DAMAGED_FIELDS[] = {
    {"path", Presence::Required}, {"size", Presence::Required},         {"saved", Presence::Required},
    {"why", Presence::Required},  {"reread_from", Presence::Defaulted},
};
constexpr json::RecordShape DAMAGED_SHAPE{"struct DamagedEntry", DAMAGED_FIELDS};

constexpr Presence R = Presence::Required;
constexpr Presence D = Presence::Defaulted;
constexpr Presence DN = Presence::DefaultedNullable;

// The index here selects the case in parse, and serialize_numbered writes the members in this same
// order. The members marked R are written on each save; the others are left out while unset,
// except "resume", which is then written as null.
constexpr FieldSpec JOURNAL_FIELDS[] = {
    {"version", R},      {"format", R},       {"parts", R},        {"tail_start", R},
    {"tail_crc", R},     {"output", R},       {"total_size", R},   {"committed_len", R},
    {"links", R},        {"resume", DN},      {"done", D},         {"restoring", DN},
    {"keep", D},         {"replace", DN},     {"case_folders", D}, {"case_beyond_ascii", D},
    {"folders", DN},     {"folders_left", D}, {"only", DN},        {"shared", D},
    {"skip_damaged", D}, {"damaged", D},      {"names", DN},       {"leave_archive", D},
    {"emptied", D},      {"renamed", D},      {"made", D},         {"listing", DN},
};
// This catches a member added or removed here, but not a changed order. A new member also needs a
// case in parse, a line in serialize_numbered and a term in Journal::same_record; without the
// last, two journals that differ only in it compare equal.
static_assert(std::size(JOURNAL_FIELDS) == 28);
constexpr json::RecordShape JOURNAL_SHAPE{"struct Journal", JOURNAL_FIELDS};

// All fields are Required because write_identity writes each of them unconditionally.
constexpr FieldSpec IDENTITY_FIELDS[] = {
    {"size", R}, {"mtime", R}, {"ctime", R}, {"file", R}, {"volume", R},
};
constexpr json::RecordShape IDENTITY_SHAPE{"struct Identity", IDENTITY_FIELDS};

json::Status write_link(std::string& out, const Link& l) {
  json::Object o(out);
  json::field_name(o, "path", l.path.native());
  json::field_name(o, "target", l.target.native());
  json::field_bool(o, "hard", l.hard);
  // An unset time or mode is left out rather than written as null, so a time of 0 stays distinct
  // from no time.
  if (l.mtime) json::field_i64(o, "mtime", *l.mtime);
  if (l.mode) json::field_u32(o, "mode", *l.mode);
  json::end_object(o);
  return {};
}

json::Status write_replace(std::string& out, const Replace& r) {
  json::Object o(out);
  json::field_bool(o, "moved", r.moved);
  if (!r.keep.empty()) json::field_name_list(o, "keep", r.keep);
  if (!r.both.empty()) json::field_name_list(o, "both", r.both);
  if (!r.replacing.empty()) json::field_name_list(o, "replacing", r.replacing);
  json::end_object(o);
  return {};
}

}  // namespace

json::Status write_damaged(std::string& out, const DamagedEntry& e) {
  json::Object o(out);
  json::field_name(o, "path", e.path.native());
  json::field_u64(o, "size", e.size);
  json::field_u64(o, "saved", e.saved);
  json::field_str(o, "why", damage_reason_name(e.why));
  // 0 stands for a decoding of the whole entry and is also the member's initial value, so leaving
  // it out loses nothing.
  if (e.reread_from != 0) json::field_u64(o, "reread_from", e.reread_from);
  json::end_object(o);
  return {};
}

namespace {

// Writes "[]" for an empty list. The first item that fails ends the writing at once and leaves
// `out` with an unclosed bracket, so a caller must drop the text on failure, as serialize_numbered
// does by returning the error in place of its string.
template <class T, class F>
json::Status write_array(std::string& out, const std::vector<T>& items, F write_one) {
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    TRY(write_one(out, items[i]));
  }
  out.push_back(']');
  return {};
}

}  // namespace

// With no known kind the view points into `j.unknown_format`, so the journal must outlive the
// result and stay unchanged while it is used.
std::string_view format_name(const Journal& j) {
  return j.format ? archive::kind_name(*j.format) : std::string_view(j.unknown_format);
}

Result<archive::Kind> recorded_kind(const Journal& j) {
  if (j.format) return *j.format;
  return archive::recorded_kind(j.unknown_format);
}

std::string_view damage_reason_name(DamageReason r) { return REASON_VARIANTS[static_cast<size_t>(r)].name; }

// `has_held` and `reopen` are left out on purpose of the comparison: they are never stored, so a
// journal read back from its own text could not match on them.
bool Journal::same_record(const Journal& o) const {
  return version == o.version && format == o.format && unknown_format == o.unknown_format && parts == o.parts &&
         tail_start == o.tail_start && tail_crc == o.tail_crc && output == o.output && total_size == o.total_size &&
         committed_len == o.committed_len && links == o.links && resume == o.resume && done == o.done &&
         restoring == o.restoring && keep == o.keep && replace == o.replace && case_folders == o.case_folders &&
         case_beyond_ascii == o.case_beyond_ascii && folders == o.folders && folders_left == o.folders_left &&
         only == o.only && shared == o.shared && skip_damaged == o.skip_damaged && damaged == o.damaged &&
         names == o.names && leave_archive == o.leave_archive && emptied == o.emptied && renamed == o.renamed &&
         made == o.made && listing == o.listing;
}

// ---- writing

namespace {

// The number is a parameter so that a save can stamp another `version` than the journal's own
// without changing the journal. Values that follow `o.key(...)` are appended straight to `out`, so
// each key must be followed by exactly one value before the next member is started.
Result<std::string> serialize_numbered(const Journal& j, uint32_t number) {
  std::string out;
  out.reserve(128);
  json::Object o(out);
  json::field_u32(o, "version", number);
  json::field_str(o, "format", format_name(j));
  o.key("parts");
  TRY(json::write_path_len_pairs(out, j.parts));
  json::field_u64(o, "tail_start", j.tail_start);
  json::field_u32(o, "tail_crc", j.tail_crc);
  TRY(json::field_path(o, "output", j.output));
  json::field_u64(o, "total_size", j.total_size);
  json::field_u64(o, "committed_len", j.committed_len);
  o.key("links");
  TRY(write_array(out, j.links, write_link));
  o.key("resume");
  if (j.resume) TRY(stream::write_resume(out, *j.resume));
  else json::write_null(out);
  if (j.done) json::field_bool(o, "done", true);
  // The test is on the optional, not on the list: a list that is present but empty is written as
  // "[]" and stays distinct from none. Each run is a pair of its number and its bytes.
  if (j.restoring) {
    o.key("restoring");
    TRY(write_array(out, *j.restoring, [](std::string& b, const std::pair<uint64_t, json::Bytes>& run) -> json::Status {
      b.push_back('[');
      json::write_u64(b, run.first);
      b.push_back(',');
      json::write_bytes(b, run.second);
      b.push_back(']');
      return {};
    }));
  }
  if (j.keep) json::field_bool(o, "keep", true);
  if (j.replace) {
    o.key("replace");
    TRY(write_replace(out, *j.replace));
  }
  if (!j.case_folders.empty()) json::field_name_list(o, "case_folders", j.case_folders);
  if (j.case_beyond_ascii) json::field_bool(o, "case_beyond_ascii", true);
  if (j.folders) {
    o.key("folders");
    json::Object s(out);
    json::field_u64(s, "count", j.folders->count);
    json::field_u32(s, "crc", j.folders->crc);
    json::end_object(s);
  }
  if (j.folders_left) json::field_bool(o, "folders_left", true);
  // A selection of no entries is a present, empty list and must be written; testing for emptiness,
  // as for `damaged` or `made`, would make it read back as no list at all.
  if (j.only) TRY(json::field_path_list(o, "only", *j.only));
  if (j.shared) json::field_bool(o, "shared", true);
  if (j.skip_damaged) json::field_bool(o, "skip_damaged", true);
  if (!j.damaged.empty()) {
    o.key("damaged");
    TRY(write_array(out, j.damaged, write_damaged));
  }
  if (j.names) json::field_str(o, "names", archive::encoding_name(*j.names));
  if (j.leave_archive) json::field_bool(o, "leave_archive", true);
  if (j.emptied) json::field_bool(o, "emptied", true);
  if (!j.renamed.empty()) {
    o.key("renamed");
    TRY(write_array(out, j.renamed, [](std::string& b, const std::pair<fs::path, std::string>& r) -> json::Status {
      b.push_back('[');
      json::write_name(b, r.first.native());
      b.push_back(',');
      json::write_name(b, r.second);
      b.push_back(']');
      return {};
    }));
  }
  if (!j.made.empty()) json::field_name_list(o, "made", j.made);
  // A sum of 0 is written too, since only an absent value means that the journal has none.
  if (j.listing) json::field_u64(o, "listing", *j.listing);
  json::end_object(o);
  return out;
}

// The text of `saved_text` with `number` as the file's `version`.
Result<std::string> saved_text_numbered(const Journal& j, uint32_t number) {
  const uint32_t format = saved_format(j);
  // The form depends on saved_format and not on `number`: file_text passes 116 for format 16, and
  // that text still needs its keys sorted. Other formats keep the declared order.
  if (format != 15 && format != 16) return serialize_numbered(j, number);
  // The tree comes from `serialize` and so carries the journal's own version, which is replaced
  // before writing. A journal of version 3 with `leave_archive` set gives a tree with 3, then a
  // text with 16 from saved_text or 116 from file_text.
  json::Value tree = TRY(to_value(j));
  if (json::Value* v = tree.find("version")) *v = json::Value::of_unsigned(number);
  std::string out;
  out.reserve(128);
  json::write_sorted(out, tree);
  return out;
}

}  // namespace

Result<std::string> serialize(const Journal& j) { return serialize_numbered(j, j.version); }

// A number outside the range of needs_whole_crc comes back as it is: 103 gives 3, 3 gives 3, and
// 117 stays 117. The subtraction runs only for numbers above WHOLE_CRC_FORMATS, so it cannot wrap.
uint32_t own_format(uint32_t file_number) {
  return needs_whole_crc(file_number) ? file_number - WHOLE_CRC_FORMATS : file_number;
}

// The range is 102 to 116, both ends included. A new format above 16 would need the upper bound
// raised here, or own_format would not map its files back.
bool needs_whole_crc(uint32_t file_number) {
  return file_number >= WHOLE_CRC_FORMATS + 2 && file_number <= WHOLE_CRC_FORMATS + 16;
}

// `leave_archive` is tested first and wins over a 7z restart point: a journal with both is saved
// as 16. With only the restart point, version 3 gives 15 while version 12 stays 12.
uint32_t saved_format(const Journal& j) {
  if (j.leave_archive) return 16;
  if (j.resume && j.resume->stream && j.resume->stream->kind == stream::StreamKind::SevenZ && j.version != 12 &&
      j.version != 13)
    return 15;
  return j.version;
}

// Going through the text instead of building the tree member by member means that a member added
// to serialize_numbered appears here too, and that both forms leave out the same unset members.
Result<json::Value> to_value(const Journal& j) {
  std::string text = TRY(serialize(j));
  auto tree = json::parse_value(text);
  // The writer's own output always reads back.
  if (!tree) return fail(json::to_error(tree.error()).context("reading back the journal's own text"));
  return std::move(*tree);
}

namespace {

// The first call gives zlib's starting value. crc32_z takes a size_t length, so the size is not
// narrowed as it would be by the uInt length of crc32.
uint32_t crc_of_text(std::string_view text) {
  uLong c = ::crc32(0L, Z_NULL, 0);
  c = ::crc32_z(c, reinterpret_cast<const Bytef*>(text.data()), text.size());
  return static_cast<uint32_t>(c);
}

// The leading comma and the closing brace added by whole_crc_member let the member take the place
// of an object's last brace: `{...}` becomes `{...,"whole_crc":42}`. This works only for an object
// that already has a member, which the journal's text always does.
constexpr std::string_view WHOLE_CRC_KEY = ",\"whole_crc\":";

std::string whole_crc_member(uint32_t crc) { return std::string(WHOLE_CRC_KEY) + std::to_string(crc) + "}"; }

}  // namespace

Result<std::string> file_text(const Journal& j) {
  std::string text = TRY(saved_text_numbered(j, saved_format(j) + WHOLE_CRC_FORMATS));
  // The sum is taken before the brace is removed, over the complete object including its raised
  // `version`. whole_crc_holds has to rebuild exactly this text, so the order of these steps is
  // part of the file format.
  const uint32_t crc = crc_of_text(text);
  text.pop_back();
  text += whole_crc_member(crc);
  return text;
}

std::optional<uint32_t> stated_whole_crc(std::string_view file) {
  // The search runs from the end because the member must be the last one; anything between its
  // number and the final brace makes the digit check below fail.
  const size_t key = file.rfind(WHOLE_CRC_KEY);
  if (key == std::string_view::npos || !file.ends_with('}')) return std::nullopt;
  // For a file ending in `,"whole_crc":42}` this yields "42". The length cannot go below zero: the
  // key ends in a colon and the file in a brace, so the brace lies after the whole key.
  const std::string_view digits = file.substr(key + WHOLE_CRC_KEY.size(), file.size() - 1 - key - WHOLE_CRC_KEY.size());
  // UINT32_MAX, 4294967295, has ten digits. The limit also keeps the sum below within 64 bits; a
  // number such as 9999999999 gets through the loop and is refused by the range check after it.
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  uint64_t v = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// The ending is compared in the writer's exact spelling, so a file ending in "007" fails even
// though stated_whole_crc reads it as 7. The member is then cut off and the brace put back, which
// restores the text that file_text took its sum over.
bool whole_crc_holds(std::string_view file, uint32_t crc) {
  const std::string member = whole_crc_member(crc);
  if (!file.ends_with(member)) return false;
  std::string text(file.substr(0, file.size() - member.size()));
  text.push_back('}');
  return crc_of_text(text) == crc;
}

Result<std::string> saved_text(const Journal& j) { return saved_text_numbered(j, saved_format(j)); }

// ---- reading

Decoded<DamageReason> parse_damage_reason(json::Reader& r) {
  // The result is an index into REASON_VARIANTS, which the cast turns into the enum value at the
  // same position.
  size_t k = TRY(r.unit_enumeration(REASON_SHAPE));
  return static_cast<DamageReason>(k);
}

Decoded<Link> parse_link(json::Reader& r) {
  Link l;
  TRY(r.record(LINK_SHAPE, [&](size_t i) -> Decoded<void> {
    switch (i) {
      case 0:
        l.path = TRY(r.name());
        break;
      case 1:
        l.target = TRY(r.name());
        break;
      case 2:
        l.hard = TRY(r.boolean());
        break;
      case 3:
        l.mtime = TRY(r.i64());
        break;
      case 4:
        l.mode = TRY(r.u32());
        break;
    }
    return {};
  }));
  return l;
}

namespace {

// A list of names the archive gave, whatever their bytes.
Decoded<std::vector<fs::path>> read_names(json::Reader& r) {
  auto list = TRY(r.list([&] { return r.name(); }));
  return std::vector<fs::path>(list.begin(), list.end());
}

}  // namespace

Decoded<Replace> parse_replace(json::Reader& r) {
  Replace p;
  auto paths = [&] { return read_names(r); };
  TRY(r.record(REPLACE_SHAPE, [&](size_t i) -> Decoded<void> {
    switch (i) {
      case 0:
        p.moved = TRY(r.boolean());
        break;
      case 1:
        p.keep = TRY(paths());
        break;
      case 2:
        p.both = TRY(paths());
        break;
      case 3:
        p.replacing = TRY(paths());
        break;
    }
    return {};
  }));
  return p;
}

Decoded<Saved> parse_saved(json::Reader& r) {
  Saved s;
  TRY(r.record(SAVED_SHAPE, [&](size_t i) -> Decoded<void> {
    // SAVED_FIELDS has two entries, so an index other than 0 is the crc.
    if (i == 0) s.count = TRY(r.u64());
    else s.crc = TRY(r.u32());
    return {};
  }));
  return s;
}

Decoded<DamagedEntry> parse_damaged_entry(json::Reader& r) {
  DamagedEntry e;
  TRY(r.record(DAMAGED_SHAPE, [&](size_t i) -> Decoded<void> {
    switch (i) {
      case 0:
        e.path = TRY(r.name());
        break;
      case 1:
        e.size = TRY(r.u64());
        break;
      case 2:
        e.saved = TRY(r.u64());
        break;
      case 3:
        e.why = TRY(parse_damage_reason(r));
        break;
      case 4:
        e.reread_from = TRY(r.u64());
        break;
    }
    return {};
  }));
  return e;
}

// The cases count from 0 while the numbers beside the members of Journal count from 1:
// `committed_len` is 8 there and case 7 here.
Decoded<Journal> parse(json::Reader& r) {
  Journal j;
  // `path` reads what was written as a path (parts, output, only), while `name` and `names` read
  // what was written with write_name. Each member must use the reader that belongs to its writer
  // in serialize_numbered.
  auto path = [&] { return r.path(); };
  auto paths = [&] { return r.list(path); };
  // What the archive's names give may be any bytes.
  auto name = [&] { return r.name(); };
  auto names = [&] { return read_names(r); };
  TRY(r.record(JOURNAL_SHAPE, [&](size_t i) -> Decoded<void> {
    switch (i) {
      case 0:
        // A file numbered 103 gives version 3, so the journal no longer tells whether its file had
        // to carry a "whole_crc"; that has to be decided from the number in the file itself.
        j.version = own_format(TRY(r.u32()));
        break;
      case 1:
        // A name that matches no kind does not fail the reading. It stays in `unknown_format`, so
        // format_name can write it back unchanged and recorded_kind can deal with it when the kind
        // is needed. For a known kind the text is cleared, since same_record compares both
        // members.
        j.unknown_format = TRY(r.text());
        j.format = archive::kind_from_name(j.unknown_format);
        if (j.format) j.unknown_format.clear();
        break;
      case 2:
        j.parts = TRY(r.list([&] { return r.pair(path, [&] { return r.u64(); }); }));
        break;
      case 3:
        j.tail_start = TRY(r.u64());
        break;
      case 4:
        j.tail_crc = TRY(r.u32());
        break;
      case 5:
        j.output = TRY(r.path());
        break;
      case 6:
        j.total_size = TRY(r.u64());
        break;
      case 7:
        j.committed_len = TRY(r.u64());
        break;
      case 8:
        j.links = TRY(r.list([&] { return parse_link(r); }));
        break;
      case 9:
        j.resume = TRY(stream::parse_resume(r));
        break;
      case 10:
        j.done = TRY(r.boolean());
        break;
      case 11:
        j.restoring = TRY(r.list([&] { return r.pair([&] { return r.u64(); }, [&] { return r.bytes(); }); }));
        break;
      case 12:
        j.keep = TRY(r.boolean());
        break;
      case 13:
        j.replace = TRY(parse_replace(r));
        break;
      case 14:
        j.case_folders = TRY(names());
        break;
      case 15:
        j.case_beyond_ascii = TRY(r.boolean());
        break;
      case 16:
        j.folders = TRY(parse_saved(r));
        break;
      case 17:
        j.folders_left = TRY(r.boolean());
        break;
      case 18:
        j.only = TRY(paths());
        break;
      case 19:
        j.shared = TRY(r.boolean());
        break;
      case 20:
        j.skip_damaged = TRY(r.boolean());
        break;
      case 21:
        j.damaged = TRY(r.list([&] { return parse_damaged_entry(r); }));
        break;
      case 22:
        j.names = TRY(archive::parse_name_encoding(r));
        break;
      case 23:
        j.leave_archive = TRY(r.boolean());
        break;
      case 24:
        j.emptied = TRY(r.boolean());
        break;
      case 25:
        j.renamed = TRY(r.list([&]() -> Decoded<std::pair<fs::path, std::string>> {
          auto p = TRY(r.pair(name, name));
          return std::pair<fs::path, std::string>(std::move(p.first), std::move(p.second));
        }));
        break;
      case 26:
        j.made = TRY(names());
        break;
      case 27:
        j.listing = TRY(r.u64());
        break;
    }
    return {};
  }));
  return j;
}

Decoded<Journal> decode(std::string_view bytes) { return json::decode_record(bytes, parse); }

// ---- Identity

void write_identity(std::string& out, const Identity& id) {
  json::Object o(out);
  json::field_u64(o, "size", id.size);
  o.key("mtime");
  json::write_time_pair(out, id.mtime);
  o.key("ctime");
  json::write_time_pair(out, id.ctime);
  json::field_u64(o, "file", id.file);
  json::field_u64(o, "volume", id.volume);
  json::end_object(o);
}

Decoded<Identity> parse_identity(json::Reader& r) {
  Identity id;
  TRY(r.record(IDENTITY_SHAPE, [&](size_t i) -> Decoded<void> {
    switch (i) {
      case 0:
        id.size = TRY(r.u64());
        break;
      case 1:
        id.mtime = TRY(r.time());
        break;
      case 2:
        id.ctime = TRY(r.time());
        break;
      case 3:
        id.file = TRY(r.u64());
        break;
      case 4:
        id.volume = TRY(r.u64());
        break;
    }
    return {};
  }));
  return id;
}

// ---- display

std::string damaged_entry_line(const DamagedEntry& e) {
  std::string reason;
  switch (e.why) {
    case DamageReason::Checksum:
      reason = "the data does not match its checksum, so part of it is wrong";
      break;
    case DamageReason::Decode:
      // "Past that point" needs a point inside the entry, so an entry whose bytes were all saved
      // gets the other wording. The test for 0 keeps an empty entry, where both numbers are equal
      // as well, out of that case.
      reason = e.saved == e.size && e.saved != 0 ? "its data did not decode without a fault to the end"
                                                 : "its data could not be decoded past that point";
      break;
    case DamageReason::AfterDamage:
      reason = "it follows a damaged entry in the same solid block";
      break;
  }
  std::string suffix;
  if (e.reread_from != 0)
    suffix = text::format(
        "; only what follows byte {} of it was decoded a second time, since the archive data before that was "
        "already released",
        e.reread_from);
  // With nothing saved there is no ".damaged" file to name, so the line ends here. An entry of
  // size 0 also takes this way, so the text below never says "all 0 bytes"; there, 100 of 100
  // gives "all 100 bytes" and 40 of 100 gives "40 of 100 bytes".
  if (e.saved == 0) return text::format("{}: nothing saved of {} bytes ({}{})", e.path, e.size, reason, suffix);
  std::string amount =
      e.saved == e.size ? text::format("all {} bytes", e.size) : text::format("{} of {} bytes", e.saved, e.size);
  return text::format("{}: {} saved as {} ({}{})", e.path, amount, platform::side_path(e.path, ".damaged"), reason,
                      suffix);
}

namespace {

// The components the rewriting walks: a leading root or "." counts, a "."
// inside is skipped, and so is the empty name after a trailing separator.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (c.empty()) continue;
    // "./a/./b/" gives ".", "a" and "b": the first dot is kept because `out` is still empty.
    if (c == "." && !out.empty()) continue;
    out.push_back(c);
  }
  return out;
}

// `prefix` grows from the original names and `result` from the new ones, so the lookup keys are
// paths as they were before any renaming. With "a" renamed to "x" and "a/b" to "y", the path
// "a/b/c" becomes "x/y/c". Looking up `result` instead would ask for "x/b" and miss the second
// folder. The last component is looked up too, so a renamed folder's own path changes as well.
template <class Lookup>
std::optional<fs::path> rewrite(const fs::path& p, Lookup lookup) {
  fs::path prefix, result;
  bool changed = false;
  for (const auto& c : components(p)) {
    prefix /= c;
    if (const std::string* name = lookup(prefix)) {
      result /= *name;
      changed = true;
    } else {
      result /= c;
    }
  }
  // Without a match `result` is dropped, as it may be spelled differently from `p`: "a/./b" would
  // come out as "a/b".
  if (!changed) return std::nullopt;
  return result;
}

}  // namespace

std::optional<fs::path> rewrite_renamed(const RenamedFolders& m, const fs::path& p) {
  if (m.empty()) return std::nullopt;
  return rewrite(p, [&](const fs::path& prefix) -> const std::string* {
    // The pointer leads into the map itself; `rewrite` copies the name before the next lookup, and
    // the map is not changed meanwhile.
    auto it = m.find(prefix);
    return it == m.end() ? nullptr : &it->second;
  });
}

fs::path rewrite_renamed_owned(const RenamedFolders& m, const fs::path& p) {
  // Walks the whole map for each prefix instead of using `find`. It meets the same entry, since
  // fs::path orders by `compare` and a map holds no two equal keys. With an empty map or no match,
  // the result is a copy of `p`.
  auto r = rewrite(p, [&](const fs::path& prefix) -> const std::string* {
    for (const auto& [key, name] : m)
      if (key.compare(prefix) == 0) return &name;
    return nullptr;
  });
  return r ? *r : p;
}

// In this order a folder comes before those inside it: "a" precedes "a/b".
std::vector<std::pair<fs::path, std::string>> renamed_list(const RenamedFolders& m) { return {m.begin(), m.end()}; }

}  // namespace kestrune::inline records::journal
