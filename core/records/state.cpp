/*
 * Turns an archive's path into the path of a small JSON file in the per-user state folder, and
 * reads, writes, matches and removes the extraction and pack records kept there. An extraction
 * record is filed under the CRC-32 of the archive's canonical path, while lookup and removal also
 * try two other forms of that path. Since different paths can share a CRC-32, the decoded record
 * is compared with the archive before it is returned as that archive's. Noting the end of a run or
 * its nested step needs a record saved earlier: the notes load it, change a few members and write
 * the whole record back. Saves create the folder first and replace the file atomically. The only
 * state held in memory is the fixed folder, guarded by a mutex.
 */
#include "core/records/state.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <system_error>

#include "core/fs/files.hpp"
#include "core/fs/platform.hpp"

namespace kestrune::inline records::state {

using json::Decoded;
using json::FieldSpec;
using json::Presence;

namespace {

// Guards `fixed_folder`, which goes from empty to set at most once and is not changed after that.
std::mutex fixed_lock;
std::optional<fs::path> fixed_folder;

// Unset, empty and relative values all give none; for an empty value `v[0]` is the terminating
// zero, so the test holds without a length check.
std::optional<fs::path> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || v[0] != '/') return std::nullopt;
  return fs::path(v);
}

// The first call only fetches zlib's starting value. `crc32_z` takes a `size_t` length, so the
// size is not narrowed as it would be with `crc32`.
uint32_t crc_of(std::string_view bytes) {
  uLong c = ::crc32(0L, Z_NULL, 0);
  c = ::crc32_z(c, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size());
  return static_cast<uint32_t>(c);
}

std::optional<fs::path> outputs_folder() {
  auto base = state_folder();
  if (!base) return std::nullopt;
  return *base / "outputs";
}

// The text must open an object or an array after leading white space.
bool starts_as_record(std::string_view s) {
  // Text that is empty or only white space gives `npos` and is refused before `s[i]` is read.
  size_t i = s.find_first_not_of(" \t\n\r");
  return i != std::string_view::npos && (s[i] == '{' || s[i] == '[');
}

// A bare file name has no folder part; "." then stands for it, so that folder creation and the
// error context have a real folder to name.
fs::path parent_or_dot(const fs::path& p) {
  std::optional<std::string> up = platform::parent_of(p.native());
  return up && !up->empty() ? fs::path(*up) : fs::path(".");
}

// Folders that exist already are no error: `create_directories` leaves `ec` clear for them, so
// this can run before every save.
Result<void> make_folders(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // 0777 before the umask
  if (ec) return fail(Error::from_errno(ec.value()));
  return {};
}

// Folder creation and the atomic save, under the caller's context.
Result<void> save_in_folder(const fs::path& record_path, std::string_view bytes, std::string_view context) {
  // The folder comes first because the record is written inside it. Both failures carry the
  // caller's context with the folder, not the record's file, as its argument.
  fs::path dir = parent_or_dot(record_path);
  auto made = make_folders(dir);
  if (!made) return fail(std::move(made.error()).context(context, dir));
  auto saved = platform::write_file_atomically(record_path, bytes);
  if (!saved) return fail(std::move(saved.error()).context(context, dir));
  return {};
}

// A member whose value is an array, each element written by `write_one`.
template <class T, class F>
void field_list(json::Object& o, std::string_view key, const std::vector<T>& items, F write_one) {
  // `o.key` writes the member's name, then the array goes straight into the same string.
  // `write_one` has no way to report a failure, so lists whose elements can fail to serialize are
  // written out by hand in `serialize_record`.
  o.key(key);
  std::string& out = o.out();
  out.push_back('[');
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out.push_back(',');
    write_one(out, items[i]);
  }
  out.push_back(']');
}

// The position of a row is the index that the switch in `parse_record_value` receives, so rows and
// cases must keep the same order: `selected` is row 16 and case 16. A new member needs a row, a
// case and a matching write in `serialize_record`; a row put in the middle shifts every case after
// it.
constexpr FieldSpec RECORD_FIELDS[] = {
    {"archive", Presence::Required},
    {"output", Presence::Required},
    {"key", Presence::DefaultedNullable},
    {"rar_parts", Presence::DefaultedNullable},
    {"rar_bindings", Presence::DefaultedNullable},
    {"kept_rar_samples", Presence::Defaulted},
    {"rar_replacements", Presence::Defaulted},
    {"samples", Presence::Defaulted},
    {"kept", Presence::Defaulted},
    {"finished", Presence::Defaulted},
    {"damaged", Presence::Defaulted},
    {"damaged_report", Presence::DefaultedNullable},
    {"nested_files", Presence::Defaulted},
    {"nested_found", Presence::Defaulted},
    {"nested_done", Presence::Defaulted},
    {"whole", Presence::Defaulted},
    {"selected", Presence::DefaultedNullable},
    {"damaged_entries", Presence::Defaulted},
};
constexpr json::RecordShape RECORD_SHAPE{"struct Record", RECORD_FIELDS};

// Tied by position to the switch in `parse_pack_value`, in the same way as the table above.
constexpr FieldSpec PACK_FIELDS[] = {
    {"archive", Presence::Required},
    {"source", Presence::Required},
    {"id", Presence::Defaulted},
};
constexpr json::RecordShape PACK_SHAPE{"struct PackRecord", PACK_FIELDS};

// Decodes only the shape and the values. Whether the record belongs to the archive asked about is
// decided later, in `record_of`.
Decoded<Record> parse_record_value(json::Reader& r) {
  Record rec;
  // The nested step's files are named from the archive's entries, so of any bytes.
  const auto name_path = [&r]() -> Decoded<fs::path> {
    auto name = r.name();
    if (!name) return std::unexpected(name.error());
    return fs::path(std::move(*name));
  };
  TRY(r.record(RECORD_SHAPE, [&](size_t i) -> Decoded<void> {
    switch (i) {
      case 0:
        rec.archive = TRY(r.path());
        break;
      case 1:
        rec.output = TRY(r.path());
        break;
      case 2:
        rec.key = TRY(r.bytes());
        break;
      case 3:
        // Each pair is a part's path, then its length.
        rec.rar_parts = TRY(r.list([&] { return r.pair([&] { return r.path(); }, [&] { return r.u64(); }); }));
        break;
      case 4:
        rec.rar_bindings = TRY(r.list([&] { return bound_volume::parse_binding(r); }));
        break;
      case 5:
        rec.kept_rar_samples = TRY(r.list([&] { return r.digest(); }));
        break;
      case 6:
        // The pairs run the other way round from `rar_parts`: the volume index first, then the
        // path. `serialize_record` writes them in that order too.
        rec.rar_replacements = TRY(r.list([&] { return r.pair([&] { return r.u64(); }, [&] { return r.path(); }); }));
        break;
      case 7:
        rec.samples = TRY(r.list([&] { return json::parse_sample(r); }));
        break;
      case 8:
        rec.kept = TRY(r.boolean());
        break;
      case 9:
        rec.finished = TRY(r.boolean());
        break;
      case 10:
        rec.damaged = TRY(r.boolean());
        break;
      case 11:
        rec.damaged_report = TRY(r.path());
        break;
      case 12:
        // The nested step is one struct in memory but three separate members in the file, and all
        // three use the reader for names of any bytes.
        rec.nested.files = TRY(r.list(name_path));
        break;
      case 13:
        rec.nested.found = TRY(r.list(name_path));
        break;
      case 14:
        rec.nested.done = TRY(r.list(name_path));
        break;
      case 15:
        rec.whole = TRY(r.boolean());
        break;
      case 16:
        rec.selected = TRY(r.list([&] { return r.path(); }));
        break;
      case 17:
        rec.damaged_entries = TRY(r.list([&] { return journal::parse_damaged_entry(r); }));
        break;
    }
    return {};
  }));
  return rec;
}

Decoded<PackRecord> parse_pack_value(json::Reader& r) {
  PackRecord rec;
  TRY(r.record(PACK_SHAPE, [&](size_t i) -> Decoded<void> {
    switch (i) {
      case 0:
        rec.archive = TRY(r.path());
        break;
      case 1:
        rec.source = TRY(r.path());
        break;
      case 2:
        rec.id = TRY(r.text());
        break;
    }
    return {};
  }));
  return rec;
}

// Order counts: the same two volumes listed in reverse do not match. Paths are compared element by
// element without asking the file system, so "a//b" equals "a/b" but "./a" differs from "a";
// lengths must be equal.
bool same_parts(const Parts& a, const Parts& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i].first.compare(b[i].first) != 0 || a[i].second != b[i].second) return false;
  return true;
}

}  // namespace

// ---- The folder

std::optional<fs::path> state_folder() {
  {
    // The result is copied out while the lock is held; the environment is read after it is
    // released.
    std::lock_guard g(fixed_lock);
    if (fixed_folder) return fixed_folder;
  }
  // A relative value falls through to the next choice: with XDG_STATE_HOME "state" and HOME
  // "/home/u" the result is "/home/u/.local/state/kestrune".
  if (auto x = absolute_env("XDG_STATE_HOME")) return *x / "kestrune";
  if (auto h = absolute_env("HOME")) return *h / ".local" / "state" / "kestrune";
  return std::nullopt;
}

// Test and assignment share one lock, so of two threads calling at once only one gets true. Fix
// the folder before records are used: later calls look in the new place and do not find what was
// saved under the environment's folder.
bool fix_state_folder(const fs::path& folder) {
  std::lock_guard g(fixed_lock);
  if (fixed_folder) return false;
  fixed_folder = folder;
  return true;
}

// ---- Keys

uint32_t crc_key_as_given(const fs::path& archive) { return crc_of(archive.native()); }
uint32_t crc_key_case_folded(const fs::path& archive) { return crc_of(platform::normalize_for_key(archive)); }
// The form that new records are filed under; the other two forms serve lookup and removal here,
// through `candidate_keys`.
uint32_t crc_key_canonical(const fs::path& archive) { return crc_of(platform::canonical_path(archive)); }

// Gives one to three keys, and their order decides which record `read_output_record` returns
// first. With canonical 0x1a, folded 0x1a and given 0x2b the result is {0x1a, 0x2b}.
std::vector<uint32_t> candidate_keys(const fs::path& archive) {
  std::vector<uint32_t> keys{crc_key_canonical(archive)};
  uint32_t folded = crc_key_case_folded(archive);
  // Only the canonical key is in the list at this point, so one comparison is enough; the next key
  // has to be searched for among up to two.
  if (folded != keys[0]) keys.push_back(folded);
  uint32_t given = crc_key_as_given(archive);
  if (std::find(keys.begin(), keys.end(), given) == keys.end()) keys.push_back(given);
  return keys;
}

std::string record_file_name(uint32_t key) {
  char buf[16];
  // Zero padding gives names of one length: key 26 becomes "0000001a". Eight digits and the
  // terminating zero take 9 of the 16 bytes.
  std::snprintf(buf, sizeof buf, "%08x", key);
  return std::string(buf) + ".json";
}

std::optional<fs::path> output_record_path(uint32_t key) {
  auto dir = outputs_folder();
  if (!dir) return std::nullopt;
  return *dir / record_file_name(key);
}

std::optional<fs::path> pack_record_path(const fs::path& archive) {
  auto dir = outputs_folder();
  if (!dir) return std::nullopt;
  // Pack records have a folder of their own, so an extraction and a pack of the same archive do
  // not overwrite each other's file. Only the canonical key is used, with no other keys to fall
  // back on.
  return *dir / "packs" / record_file_name(crc_key_canonical(archive));
}

// ---- Stored forms

Result<std::string> serialize_record(const Record& r) {
  std::string out;
  out.reserve(128);
  json::Object o(out);
  TRY(json::field_path(o, "archive", r.archive));
  TRY(json::field_path(o, "output", r.output));
  // Unlike the other optional members, `key` is written even when there is none, as null.
  o.key("key");
  if (r.key) json::write_bytes(out, *r.key);
  else json::write_null(out);
  if (r.rar_parts) {
    o.key("rar_parts");
    TRY(json::write_path_len_pairs(out, *r.rar_parts));
  }
  if (r.rar_bindings)
    field_list(o, "rar_bindings", *r.rar_bindings,
               [](std::string& to, const VolumeBinding& b) { bound_volume::serialize_binding(b, to); });
  if (!r.kept_rar_samples.empty())
    field_list(o, "kept_rar_samples", r.kept_rar_samples,
               [](std::string& to, const json::Digest& d) { json::write_digest(to, d); });
  // Written by hand, not with `field_list`, because writing a path can fail and the failure has to
  // leave this function.
  if (!r.rar_replacements.empty()) {
    o.key("rar_replacements");
    out.push_back('[');
    for (size_t i = 0; i < r.rar_replacements.size(); ++i) {
      if (i) out.push_back(',');
      out.push_back('[');
      json::write_u64(out, r.rar_replacements[i].first);
      out.push_back(',');
      TRY(json::write_path(out, r.rar_replacements[i].second));
      out.push_back(']');
    }
    out.push_back(']');
  }
  if (!r.samples.empty())
    field_list(o, "samples", r.samples, [](std::string& to, const json::Sample& x) { json::write_sample(to, x); });
  // A flag that is false is left out, which agrees with its `Defaulted` row and the false in
  // `Record`.
  if (r.kept) json::field_bool(o, "kept", true);
  if (r.finished) json::field_bool(o, "finished", true);
  if (r.damaged) json::field_bool(o, "damaged", true);
  if (r.damaged_report) TRY(json::field_path(o, "damaged_report", *r.damaged_report));
  if (!r.nested.files.empty()) json::field_name_list(o, "nested_files", r.nested.files);
  if (!r.nested.found.empty()) json::field_name_list(o, "nested_found", r.nested.found);
  if (!r.nested.done.empty()) json::field_name_list(o, "nested_done", r.nested.done);
  if (r.whole) json::field_bool(o, "whole", true);
  // Tests that the list is present, not that it has entries: an empty selection is stored as an
  // empty array, so that `asked_of` can tell it from a request that was not recorded.
  if (r.selected) {
    o.key("selected");
    TRY(json::write_path_list(out, *r.selected));
  }
  if (!r.damaged_entries.empty()) {
    o.key("damaged_entries");
    out.push_back('[');
    for (size_t i = 0; i < r.damaged_entries.size(); ++i) {
      if (i) out.push_back(',');
      TRY(journal::write_damaged(out, r.damaged_entries[i]));
    }
    out.push_back(']');
  }
  json::end_object(o);
  return out;
}

Result<std::string> serialize_pack_record(const PackRecord& r) {
  std::string out;
  out.reserve(128);
  json::Object o(out);
  TRY(json::field_path(o, "archive", r.archive));
  TRY(json::field_path(o, "source", r.source));
  json::field_str(o, "id", r.id);
  json::end_object(o);
  return out;
}

// A decoded record is not yet known to belong to any given archive; `record_of` makes that test.
Decoded<Record> decode_record(std::string_view bytes) { return json::decode_record(bytes, parse_record_value); }

Decoded<PackRecord> decode_pack_record(std::string_view bytes) { return json::decode_record(bytes, parse_pack_value); }

// ---- Run records

Result<void> save_output_record(const fs::path& archive, const fs::path& output, const std::optional<Parts>& parts,
                                const std::optional<std::vector<VolumeBinding>>& bindings,
                                const std::vector<json::Digest>& samples, const std::vector<json::Sample>& content,
                                bool kept, const Asked& asked) {
  auto path = output_record_path(crc_key_canonical(archive));
  if (!path) return fail(Error(std::string(NO_PROFILE_FOR_EXTRACTION)));
  // Starts from an empty record, so a save over an earlier one puts `finished`, `damaged`,
  // `nested` and `rar_replacements` back to their defaults instead of carrying them over.
  Record rec;
  rec.archive = archive;
  rec.output = output;
  std::string canonical = platform::canonical_path(archive);
  // The full canonical path is kept beside the file name's CRC-32, because two paths may share a
  // CRC; `record_of` compares these bytes to tell them apart.
  rec.key = json::Bytes(canonical.begin(), canonical.end());
  rec.rar_parts = parts;
  rec.rar_bindings = bindings;
  rec.kept_rar_samples = samples;
  rec.samples = content;
  rec.kept = kept;
  // Splits the request over two members: known without a list sets `whole`; known with a list
  // leaves `whole` false and stores the list; not known stores neither, even if a list was passed.
  // `asked_of` reverses this.
  rec.whole = asked.known && !asked.selected;
  if (asked.known) rec.selected = asked.selected;
  std::string bytes = TRY(serialize_record(rec));
  return save_in_folder(*path, bytes,
                        "recording this extraction in {}, which Kestrune needs to resume it. Nothing was modified");
}

Asked asked_of(const Record& r) {
  // `whole` is tested first, so it wins should a record hold both members.
  if (r.whole) return Asked{true, std::nullopt};
  if (r.selected) return Asked{true, r.selected};
  return Asked{};
}

Result<void> note_finished_run(const fs::path& archive, const std::vector<journal::DamagedEntry>& damaged,
                               const std::optional<fs::path>& report) {
  // Without a record nothing trusts the journal, so there is no end to tell apart.
  auto found = read_output_record(archive);
  if (!found) return {};
  // The other members stay as read, since the whole record is written back.
  found->second.finished = true;
  found->second.damaged = !damaged.empty();
  // Replaces an earlier report path even when there is none now, so that the record describes this
  // end only.
  found->second.damaged_report = report;
  found->second.damaged_entries = damaged;
  std::string bytes = TRY(serialize_record(found->second));
  // Goes back to the path it was read from, which may be under an older key. Writing to the
  // canonical name instead would leave two records for one archive.
  return save_in_folder(found->first, bytes, "noting the end of this extraction in its record in {}");
}

Result<void> note_nested_step(const fs::path& archive, const NestedStep& step) {
  auto found = read_output_record(archive);
  if (!found) return {};
  // The three lists are replaced together, so the caller has to pass those it wants kept as well.
  found->second.nested = step;
  std::string bytes = TRY(serialize_record(found->second));
  return save_in_folder(found->first, bytes, "noting the archives among this extraction's files in its record in {}");
}

namespace {

// The record `bytes` hold when it is `archive`'s.
std::optional<Record> record_of(std::string_view bytes, const fs::path& archive) {
  // Refuses text that cannot be a record before the decoder is run on it.
  if (!starts_as_record(bytes)) return std::nullopt;
  auto rec = decode_record(bytes);
  if (!rec) return std::nullopt;
  // A record with a key is judged by the key alone, byte for byte; the looser comparison of
  // resolved paths is only for records that have none.
  if (rec->key) {
    // Byte for byte: a `char` may be signed, the key's bytes are not.
    const std::string_view key(reinterpret_cast<const char*>(rec->key->data()), rec->key->size());
    if (key != platform::canonical_path(archive)) return std::nullopt;
  } else if (!platform::same_resolved_path(rec->archive, archive)) {
    return std::nullopt;
  }
  return std::move(*rec);
}

}  // namespace

// A file that is missing, cannot be read, does not decode or belongs to another archive gives the
// same answer, none, so callers cannot tell these cases apart.
std::optional<Record> parse_record(const fs::path& record_path, const fs::path& archive) {
  auto bytes = platform::read_whole_file(record_path);
  if (!bytes) return std::nullopt;
  return record_of(*bytes, archive);
}

std::optional<std::pair<fs::path, Record>> read_output_record(const fs::path& archive) {
  for (uint32_t key : candidate_keys(archive)) {
    auto path = output_record_path(key);
    // Whether there is a path depends on the state folder and not on the key, so trying the
    // remaining keys would not help.
    if (!path) return std::nullopt;
    // Another archive's record under a shared CRC is passed over here and the next key is tried.
    if (auto rec = parse_record(*path, archive)) return std::pair{*path, std::move(*rec)};
  }
  return std::nullopt;
}

std::optional<std::pair<fs::path, Record>> find_output_record(const fs::path& archive, const fs::path& output,
                                                              const Parts& parts) {
  auto found = read_output_record(archive);
  if (!found) return std::nullopt;
  const Record& rec = found->second;
  // `record_of` also accepts records without a key, by their resolved path; they are refused here,
  // so this lookup is stricter than `read_output_record`.
  if (!rec.key) return std::nullopt;
  if (!same_location(rec.output, output)) return std::nullopt;
  // A record saved without parts does not match, not even when `parts` is empty.
  if (!rec.rar_parts || !same_parts(*rec.rar_parts, parts)) return std::nullopt;
  return found;
}

std::optional<std::vector<VolumeBinding>> find_recorded_bindings(const fs::path& archive, const fs::path& output,
                                                                 const Parts& parts) {
  auto found = find_output_record(archive, output, parts);
  // Bindings are matched to parts by position, so 2 bindings for 3 parts are refused as a whole
  // and not used for the first two.
  if (!found || !found->second.rar_bindings || found->second.rar_bindings->size() != parts.size()) return std::nullopt;
  return std::move(*found->second.rar_bindings);
}

bool same_location(const fs::path& a, const fs::path& b) {
  // Uses the same normalized form that `crc_key_case_folded` hashes.
  return platform::normalize_for_key(a) == platform::normalize_for_key(b);
}

void remove_output_record(const fs::path& archive) {
  // Goes through all the keys and does not stop at the first match, because a record left under an
  // older key would be found by the next lookup.
  for (uint32_t key : candidate_keys(archive)) {
    auto path = output_record_path(key);
    if (!path) continue;
    // A save of this record stopped before its rename leaves its temporary
    // file, which no later save of it comes to replace once the run is gone.
    best_effort(platform::remove_own_temporary(platform::atomic_save_temporary(*path), [&](std::string_view bytes) {
      // The same ownership test as for the record itself, since another archive with this CRC has
      // the same record path.
      return record_of(bytes, archive).has_value();
    }));
    // The file under this key may be another archive's record, which has to stay.
    if (!parse_record(*path, archive)) continue;
    ::unlink(path->c_str());
    // Flushed, so that a power cut does not bring the record back; one left
    // behind by a failure is removed by the next run.
    best_effort(platform::sync_dir(path->parent_path()));
  }
}

// ---- Pack records

Result<void> save_pack_record(const fs::path& archive, const fs::path& source, std::string_view id) {
  auto path = pack_record_path(archive);
  if (!path) return fail(Error(std::string(NO_PROFILE_FOR_PACK)));
  std::string bytes = TRY(serialize_pack_record(PackRecord{archive, source, std::string(id)}));
  return save_in_folder(*path, bytes,
                        "recording this pack in {}, which Kestrune needs to resume it. Nothing was modified");
}

void remove_pack_record(const fs::path& archive) {
  auto path = pack_record_path(archive);
  if (!path) return;
  std::error_code ec;
  // A file that is already gone is no error to `fs::remove`, so a second removal has nothing to
  // report.
  fs::remove(*path, ec);
  best_effort(ec);  // a record left behind only names a pack that no journal backs
}

std::optional<PackRecord> read_pack_record(const fs::path& archive) {
  auto path = pack_record_path(archive);
  if (!path) return std::nullopt;
  auto bytes = platform::read_whole_file(*path);
  if (!bytes) return std::nullopt;
  auto rec = decode_pack_record(*bytes);
  // Pack records hold no canonical key, so ownership is judged by comparing the resolved archive
  // paths.
  if (!rec || !platform::same_resolved_path(rec->archive, archive)) return std::nullopt;
  return std::move(*rec);
}

std::optional<std::string> adopt_pack_record(const fs::path& archive, const fs::path& source) {
  auto rec = read_pack_record(archive);
  // The archive alone is not enough: a record made from another source folder gives none, so its
  // identifier is not taken over for this one.
  if (!rec || !platform::same_resolved_path(rec->source, source)) return std::nullopt;
  return std::move(rec->id);
}

std::optional<fs::path> scan_records(const fs::path& entry, const fs::path& folder) {
  auto bytes = platform::read_whole_file(entry);
  if (!bytes) return std::nullopt;
  auto rec = decode_pack_record(*bytes);
  if (!rec || !platform::same_resolved_path(rec->source, folder)) return std::nullopt;
  // Gives the archive path stored inside the record, since the entry's file name is only a CRC and
  // cannot be turned back into a path.
  return std::move(rec->archive);
}

std::vector<fs::path> list_records(const fs::path& folder) {
  std::vector<fs::path> out;
  auto dir = outputs_folder();
  if (!dir) return out;
  const fs::path packs = *dir / "packs";
  DIR* d = ::opendir(packs.c_str());
  // With no folder of pack records, or one that cannot be opened, the list is empty and no error
  // is reported.
  if (!d) return out;
  // `readdir` returns null both at the end and on an error; either way the archives found so far
  // are returned.
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // Entries that do not decode as pack records, or whose source is another folder, give none and
    // are skipped. The name is copied into a string because the view points into storage the next
    // `readdir` may reuse.
    if (auto archive = scan_records(packs / std::string(name), folder)) out.push_back(std::move(*archive));
  }
  ::closedir(d);
  return out;
}

}  // namespace kestrune::inline records::state
