/*
 * Turns JSON pulled from a `json::Reader` into the pack journal's structs. Each record type pairs
 * a field table with a callback: the reader hands the callback the index of a field in that table,
 * and the callback reads the value with the matching typed call and stores it. The parsers nest,
 * so the header and the framed records share `parse_entry` and `parse_kept` and cannot drift
 * apart. The first failed read is passed up through `TRY`, and no half-filled struct is returned.
 * Rules that span several fields are not tested here; `check` in `pack_journal.cpp` applies them
 * after loading.
 */
#include "core/pack/journal_records.hpp"

namespace kestrune::pack::journal {

using json::Decoded;
using json::FieldSpec;
using json::Presence;

namespace {

constexpr Presence R = Presence::Required;
constexpr Presence D = Presence::Defaulted;
constexpr Presence DN = Presence::DefaultedNullable;

// The position in this table is the index `parse_header` switches on: `kind` is 0, `source_id` 4,
// `extracted` 18. Inserting or moving a field here means renumbering the cases there.
// `header_line` leaves out `own`, `zip64`, `done`, `final_len`, `restoring`, `adopted` and
// `extracted` when they are unset, so none of them may become required.
constexpr FieldSpec HEADER_FIELDS[] = {
    {"kind", R},          {"version", R},   {"id", D},      {"source", R},    {"source_id", R},
    {"own", DN},          {"archive", R},   {"method", R},  {"level", R},     {"zip64", D},
    {"committed_len", R}, {"entries", R},   {"folders", R}, {"kept", D},      {"done", D},
    {"final_len", DN},    {"restoring", D}, {"adopted", D}, {"extracted", D},
};
// Catches a field added or removed without a look at the switch, but not two fields swapped: the
// order still has to be compared by hand.
static_assert(std::size(HEADER_FIELDS) == 19);
constexpr json::RecordShape HEADER_SHAPE{"struct Journal", HEADER_FIELDS};

// Same order as the cases of `parse_entry`. `link`, `mtime` and `zip64` are not required because
// `write_entry` omits them when false or unset.
constexpr FieldSpec ENTRY_FIELDS[] = {
    {"name", R}, {"link", D}, {"offset", R}, {"method", R}, {"compressed", R}, {"size", R},
    {"crc", R},  {"mode", R}, {"mtime", DN}, {"zip64", D},  {"source", R},
};
static_assert(std::size(ENTRY_FIELDS) == 11);
constexpr json::RecordShape ENTRY_SHAPE{"struct Entry", ENTRY_FIELDS};

constexpr FieldSpec OWN_FIELDS[] = {{"mode", R}, {"mtime", DN}};
constexpr json::RecordShape OWN_SHAPE{"struct Own", OWN_FIELDS};

constexpr FieldSpec FOLDER_ID_FIELDS[] = {{"file", R}, {"volume", R}};
constexpr json::RecordShape FOLDER_ID_SHAPE{"struct FolderId", FOLDER_ID_FIELDS};

constexpr FieldSpec FOLDER_FIELDS[] = {{"name", R}, {"mode", R}, {"mtime", DN}};
constexpr json::RecordShape FOLDER_SHAPE{"struct Folder", FOLDER_FIELDS};

// `write_kept` writes `same` only when it is true, so a record without it must still be read, as
// false.
constexpr FieldSpec KEPT_FIELDS[] = {{"name", R}, {"why", R}, {"same", D}};
constexpr json::RecordShape KEPT_SHAPE{"struct Kept", KEPT_FIELDS};

constexpr FieldSpec COMMIT_FIELDS[] = {{"committed_len", R}, {"entry", R}};
constexpr json::RecordShape COMMIT_SHAPE{"struct variant Record::Commit", COMMIT_FIELDS};

// The order gives the variant index that `parse_record` tests: 0 is a commit, 1 a kept entry. The
// names are the keys that `write_record` writes by hand, so both places must change together.
constexpr json::VariantSpec RECORD_VARIANTS[] = {
    {"commit", json::VariantKind::Struct},
    {"kept", json::VariantKind::Newtype},
};
constexpr json::EnumShape RECORD_SHAPE{RECORD_VARIANTS};

// Reads the object itself. `parse_header` calls this directly for `own`, while `parse_own` wraps
// it for callers that must also accept null.
Decoded<Own> parse_own_record(json::Reader& r) {
  Own o;
  TRY(r.record(OWN_SHAPE, [&](size_t i) -> Decoded<void> {
    if (i == 0) o.mode = TRY(r.u32());
    else o.mtime = TRY(r.i64());
    return {};
  }));
  return o;
}

}  // namespace

Decoded<FolderId> parse_folder_id(json::Reader& r) {
  FolderId f;
  TRY(r.record(FOLDER_ID_SHAPE, [&](size_t i) -> Decoded<void> {
    (i == 0 ? f.file : f.volume) = TRY(r.u64());
    return {};
  }));
  return f;
}

Decoded<std::optional<Own>> parse_own(json::Reader& r) {
  return r.nullable([&] { return parse_own_record(r); });
}

Decoded<Entry> parse_entry(json::Reader& r) {
  Entry e;
  // A field that never reaches the callback keeps the default from the struct, so an entry written
  // without `link` ends up with `link` false and one without `mtime` holds no time.
  TRY(r.record(ENTRY_SHAPE, [&](size_t i) -> Decoded<void> {
    switch (i) {
      case 0:
        e.name = TRY(r.text());
        break;
      case 1:
        e.link = TRY(r.boolean());
        break;
      case 2:
        e.offset = TRY(r.u64());
        break;
      case 3:
        // Read as 16 bits although `write_entry` writes it through the u32 writer; the value comes
        // from a `uint16_t`, so what was written fits.
        e.method = TRY(r.u16());
        break;
      case 4:
        e.compressed = TRY(r.u64());
        break;
      case 5:
        e.size = TRY(r.u64());
        break;
      case 6:
        e.crc = TRY(r.u32());
        break;
      case 7:
        e.mode = TRY(r.u32());
        break;
      case 8:
        e.mtime = TRY(r.i64());
        break;
      case 9:
        e.zip64 = TRY(r.boolean());
        break;
      case 10:
        // The source identity has its own parser in the extraction journal's code, the counterpart
        // of the `write_identity` call in `write_entry`.
        e.source = TRY(kestrune::journal::parse_identity(r));
        break;
    }
    return {};
  }));
  return e;
}

Decoded<Folder> parse_folder(json::Reader& r) {
  Folder f;
  TRY(r.record(FOLDER_SHAPE, [&](size_t i) -> Decoded<void> {
    switch (i) {
      case 0:
        f.name = TRY(r.text());
        break;
      case 1:
        f.mode = TRY(r.u32());
        break;
      case 2:
        f.mtime = TRY(r.i64());
        break;
    }
    return {};
  }));
  return f;
}

Decoded<Kept> parse_kept(json::Reader& r) {
  Kept k;
  TRY(r.record(KEPT_SHAPE, [&](size_t i) -> Decoded<void> {
    switch (i) {
      case 0:
        k.name = TRY(r.text());
        break;
      case 1:
        k.why = TRY(r.text());
        break;
      case 2:
        k.same = TRY(r.boolean());
        break;
    }
    return {};
  }));
  return k;
}

Decoded<std::vector<Entry>> parse_entries(json::Reader& r) {
  return r.list([&] { return parse_entry(r); });
}

Decoded<std::vector<Folder>> parse_folders(json::Reader& r) {
  return r.list([&] { return parse_folder(r); });
}

// Fills only what the file stores. `journal_len` and `appended` keep their defaults here and are
// set by `check_version` once the records after the header are read.
Decoded<Journal> parse_header(json::Reader& r) {
  Journal j;
  TRY(r.record(HEADER_SHAPE, [&](size_t i) -> Decoded<void> {
    switch (i) {
      case 0:
        j.kind = TRY(r.text());
        break;
      case 1:
        j.version = TRY(r.u32());
        break;
      case 2:
        j.id = TRY(r.text());
        break;
      case 3:
        j.source = TRY(r.path());
        break;
      case 4:
        j.source_id = TRY(parse_folder_id(r));
        break;
      case 5:
        j.own = TRY(parse_own_record(r));
        break;
      case 6:
        j.archive = TRY(r.path());
        break;
      case 7:
        j.method = TRY(r.text());
        break;
      case 8:
        j.level = TRY(r.u32());
        break;
      case 9:
        j.zip64 = TRY(r.boolean());
        break;
      case 10:
        j.committed_len = TRY(r.u64());
        break;
      case 11:
        j.entries = TRY(parse_entries(r));
        break;
      case 12:
        j.folders = TRY(parse_folders(r));
        break;
      case 13:
        // Kept entries reach the journal by two routes: this list, and framed records that `load`
        // appends to the same vector later.
        j.kept = TRY(r.list([&] { return parse_kept(r); }));
        break;
      case 14:
        j.done = TRY(r.boolean());
        break;
      case 15:
        j.final_len = TRY(r.u64());
        break;
      case 16:
        j.restoring = TRY(r.boolean());
        break;
      case 17:
        j.adopted = TRY(r.boolean());
        break;
      case 18:
        j.extracted = TRY(r.boolean());
        break;
    }
    return {};
  }));
  return j;
}

// Reads the payload of one frame, an object with a single key such as {"kept":{…}}, whose key
// selects the variant.
Decoded<Record> parse_record(json::Reader& r) {
  Record rec;
  TRY(r.enumeration(RECORD_SHAPE, [&](size_t variant) -> Decoded<void> {
    if (variant == 0) {
      // Built apart and moved into `rec` only once both fields are read, so a failure inside the
      // entry leaves `rec` untouched.
      Commit c;
      TRY(r.record(COMMIT_SHAPE, [&](size_t i) -> Decoded<void> {
        if (i == 0) c.committed_len = TRY(r.u64());
        else c.entry = TRY(parse_entry(r));
        return {};
      }));
      rec = std::move(c);
    } else {
      rec = TRY(parse_kept(r));
    }
    return {};
  }));
  return rec;
}

}  // namespace kestrune::pack::journal
