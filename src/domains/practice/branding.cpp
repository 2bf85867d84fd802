/*
 * Reads, merges and saves one practice record that is spread over up to two SQLite databases.
 * Loading takes the active database's row, fills a missing one from personal.db or the old JSON
 * file, and lays this workstation's folder over the result. Saving runs the other way: a patch is
 * split by owner, merged over the stored record, validated, upserted and noted for sync before its
 * transaction is committed. The cloud name mirror goes through those same load and save paths,
 * then records the cloud's time. Imports and copies skip the sync notes, so they do not count as
 * user edits.
 */
#include "domains/practice/branding.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/codec.hpp"
#include "core/time.hpp"
#include "store/record.hpp"
#include "store/connect.hpp"
#include "database/encryption.hpp"
#include "sync/field_capture.hpp"
#include "database/active_database.hpp"
#include "database/device_settings.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::branding {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSingleton = "singleton";
constexpr std::string_view kLegacyFile = "branding.json";
constexpr std::string_view kLegacyMigrated = "branding.json.migrated";
constexpr std::string_view kAcquisitionFolder = "acquisition_folder";
// The primary colour a branding gets when the cloud's name creates it.
constexpr std::string_view kMirroredPrimaryColor = "#2563EB";

// Plain decimal, shortest round trip, no fractional part on whole numbers ("100.5", "-1").
std::string plain_number(double v) {
  std::string text = json::format_double_plain(v);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text;
}

// Unset values pass, and both ends of the tax range are allowed. The range test is written as a
// negated "inside" check so that NaN, which fails each comparison, is refused as well. The
// rounding words must match exactly, so "Up" is refused.
Status validate(const Branding& b) {
  if (b.default_tax_rate && !(*b.default_tax_rate >= 0.0 && *b.default_tax_rate <= 100.0))
    return fail(fmt::format("Default tax rate must be between 0 and 100 (got {}).", plain_number(*b.default_tax_rate)));
  if (b.tax_rounding && *b.tax_rounding != "nearest" && *b.tax_rounding != "up" && *b.tax_rounding != "down")
    return fail(fmt::format("Tax rounding must be nearest, up or down (got {}).", *b.tax_rounding));
  return ok();
}

// Writes that are not the user's edits (an import, a copy) must leave no field notes behind for the
// next save to stamp as if the user had made them.
Status upsert_unstamped(Connection& db, const Branding& b, std::string_view now) {
  // The mark has to be read before the upsert: only captures made after it are dropped, and notes
  // already waiting from earlier user edits stay in place.
  auto mark = read_capture_mark(db);
  if (!mark) return fail(mark.error());
  if (auto w = upsert_branding(db, b, now); !w) return w;
  return discard_captures_after(db, *mark);
}

// The organization's row; when it has none and personal.db has one, a copy of that (without the
// workstation's folder) becomes the organization's row first. The copy is not stamped: the
// organization's own branding, arriving from its other devices, wins over it.
Result<std::optional<Branding>> seed_organization(const AppContext& ctx, const BrandingStores& stores,
                                                  const std::optional<Branding>& personal) {
  auto conn = stores.active->acquire();
  if (!conn) return fail(conn.error());
  auto tx = Transaction::begin(conn->get());
  if (!tx) return fail(tx.error());
  // Reading inside the transaction keeps the "has no row" answer and the insert together. The
  // caller's earlier read ran on its own, so a row may have appeared since; that row is then
  // returned unchanged.
  auto row = read_branding(conn->get());
  if (!row) return fail("Failed to fetch branding: " + row.error());
  if (*row || !personal) return row;
  Branding copy = *personal;
  copy.acquisition_folder.reset();
  if (auto w = upsert_unstamped(conn->get(), copy, utc_timestamp_now(*ctx.clock)); !w)
    return fail("Failed to copy branding into the organization database: " + w.error());
  if (auto c = tx->commit(); !c) return fail("Failed to copy branding into the organization database: " + c.error());
  return std::optional<Branding>(std::move(copy));
}

// A failed rename is only logged, because the data is already in SQL by then. The leftover file
// does no harm while a live row exists, since the import is tried only when none is found.
void rename_legacy(const fs::path& dir) {
  std::error_code ec;
  const fs::path to = dir / std::string(kLegacyMigrated);
  fs::rename(dir / std::string(kLegacyFile), to, ec);
  if (ec)
    std::fprintf(stderr, "branding: legacy JSON imported to SQL but rename to '%s' failed: %s\n", to.c_str(),
                 ec.message().c_str());
}

// personal.db has no row: a "branding.json" left by an earlier version becomes the row, once.
Result<std::optional<Branding>> import_legacy(const AppContext& ctx, const PoolHandle& pool) {
  const fs::path& dir = ctx.paths.data_dir;
  if (dir.empty()) return fail(std::string("Failed to get app data dir: no application data directory is known"));
  const fs::path file = dir / std::string(kLegacyFile);
  std::error_code ec;
  auto status = fs::status(file, ec);
  // A missing file and one whose status cannot be read both end here as "no branding", not as an
  // error, which is the normal result on a new installation.
  if (ec || !fs::exists(status)) return std::optional<Branding>{};

  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("Failed to read legacy branding file: cannot open " + file.string());
  std::stringstream buffer;
  buffer << in.rdbuf();
  if (in.bad()) return fail("Failed to read legacy branding file: read error on " + file.string());
  const std::string text = buffer.str();
  if (!is_valid_utf8(text)) return fail(std::string("Failed to read legacy branding file: stream did not contain valid UTF-8"));
  auto parsed = branding_from_text(text);
  if (!parsed) return fail("Failed to parse legacy branding: " + parsed.error());

  auto conn = pool->acquire();
  if (!conn) return fail("Failed to recheck branding row: " + conn.error());
  auto tx = Transaction::begin(conn->get());
  if (!tx) return fail("Failed to persist legacy branding to SQL: " + tx.error());
  // The file was read and parsed before this transaction began, so the row is looked up again. If
  // one has turned up meanwhile, it wins over the file, which is then just renamed out of the way.
  auto again = read_branding(conn->get());
  if (!again) return fail("Failed to recheck branding row: " + again.error());
  if (*again) {
    tx->rollback();
    rename_legacy(dir);
    return again;
  }
  if (auto w = upsert_unstamped(conn->get(), *parsed, utc_timestamp_now(*ctx.clock)); !w)
    return fail("Failed to persist legacy branding to SQL: " + w.error());
  if (auto c = tx->commit(); !c) return fail("Failed to persist legacy branding to SQL: " + c.error());
  // Renaming comes after the commit. In the other order, a failed commit would leave neither a row
  // nor a file under the name the next import looks for.
  rename_legacy(dir);
  return std::optional<Branding>(std::move(*parsed));
}

// Begins the write of one database's row: merges `patch` over the stored record (or the empty one),
// checks it, writes it and records the change. The caller commits.
Result<WriteTransaction> stage_patch(const AppContext& ctx, const PoolHandle& pool, const Json& patch) {
  auto tx = WriteTransaction::begin(ctx, pool);
  if (!tx) return fail(tx.error());
  auto stored = read_branding(tx->db());
  if (!stored) return fail("Failed to fetch branding: " + stored.error());
  Json merged = branding_to_json(*stored ? **stored : default_branding());
  if (!merged.is_object()) return fail(std::string("Failed to read the current branding."));
  // Values are replaced whole, not merged deeper: a patch holding card_colors must bring the
  // complete colour object. A null overwrites too, so {"tagline": null} clears a stored tagline,
  // while a key left out keeps its value.
  for (const auto& [key, value] : patch.items()) merged[key] = value;
  // Decoding the merged object is what checks the types of the patch's values. The range rules run
  // next on the complete record, so a bad stored value also stops a patch that does not touch it.
  auto record = branding_from_json(merged);
  if (!record) return fail("Invalid branding: " + record.error());
  if (auto v = validate(*record); !v) return fail(v.error());
  if (auto w = upsert_branding(tx->db(), *record, utc_timestamp_now(*ctx.clock)); !w)
    return fail("Failed to save branding: " + w.error());
  // Sync is given the patch and not the merged record, so the change is recorded for the fields
  // that were sent, even though the upsert rewrites every branding column.
  if (auto bumped = tx->updated("branding", kSingleton, patch); !bumped)
    return fail("Failed to apply sync metadata: " + bumped.error());
  return tx;
}

// Tests for a space starting at byte i, which must be below s.size(). `len` gets the byte length
// of the match and is left untouched when the answer is false. A sequence cut off by the end of
// the text simply does not match, because substr stops at the end.
bool is_unicode_space(std::string_view s, std::size_t i, std::size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    len = 1;
    return true;
  }
  static constexpr std::string_view kWide[] = {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
                                               "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
                                               "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
                                               "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                                               "\xE2\x81\x9F", "\xE3\x80\x80"};
  for (auto w : kWide) {
    if (s.substr(i, w.size()) == w) {
      len = w.size();
      return true;
    }
  }
  return false;
}

// White space (Unicode's) removed from both ends.
std::string trim_spaces(std::string_view s) {
  std::size_t begin = 0, len = 0;
  while (begin < s.size() && is_unicode_space(s, begin, len)) begin += len;
  // Works backwards one UTF-8 character at a time. For "  Ana " begin is 2 and end is 6; the space
  // at 5 moves end to 5, the "a" at 4 stops the loop, and bytes 2 to 4 remain. Text made only of
  // spaces has begin equal to end already and gives "".
  std::size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last character.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    // The match must reach exactly to `end`. Otherwise a space followed by stray continuation
    // bytes would be cut off together with those bytes.
    if (!is_unicode_space(s, start, len) || start + len != end) break;
    end = start;
  }
  return std::string(s.substr(begin, end - begin));
}

// Strictly later: equal times give false. Nanoseconds decide only when the seconds are equal, so
// 10 s + 5 ns is later than 10 s + 3 ns.
bool later(const Rfc3339Time& a, const Rfc3339Time& b) {
  return a.unix_seconds != b.unix_seconds ? a.unix_seconds > b.unix_seconds : a.nanos > b.nanos;
}

}  // namespace

// The values are matched by position to the members of CardColors, so reordering that struct
// changes which card gets which colour.
CardColors default_card_colors() {
  return CardColors{"#3b82f6", "#22c55e", "#a855f7", "#6b7280", "#10b981", "#10b981"};
}

Branding default_branding() { return Branding{}; }

Json branding_to_json(const Branding& b) { return json::encode(b); }

std::string card_colors_text(const CardColors& c) { return json::encode_text(c); }

Result<Branding> branding_from_text(std::string_view text) { return json::decode_text<Branding>(text); }

Result<Branding> branding_from_json(const Json& value) { return json::decode<Branding>(json::Node(value)); }

CardColors parse_card_colors(const std::optional<std::string>& text) {
  if (!text || text->empty()) return default_card_colors();
  auto c = json::decode_text<CardColors>(*text);
  if (c) return *c;
  std::fprintf(stderr, "branding: card_colors JSON parse failed (%s); using defaults\n", c.error().c_str());
  return default_card_colors();
}

// Only a failure to read the column is returned as an error; text that does not parse still
// succeeds with the default colours. A later save of the record writes those defaults into the
// column.
Status read_column(const Statement& st, int column, CardColors& out) {
  std::optional<std::string> text;
  RETURN_IF_ERROR(db::read_column(st, column, text));
  out = parse_card_colors(text);
  return ok();
}

void bind_column(Statement& st, int index, const CardColors& colors) { st.bind(index, card_colors_text(colors)); }

// A NULL is_deleted counts as live. A soft-deleted row is reported as no row, which lets callers
// seed or import again; the upsert then revives it.
Result<std::optional<Branding>> read_branding(Connection& db) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(fmt::format(
                                "SELECT {} FROM branding WHERE id = ? AND COALESCE(is_deleted, 0) = 0 LIMIT 1",
                                record_columns<Branding>())));
  st.bind_all(kSingleton);
  return read_one<Branding>(st);
}

// The connection is held for this one read only. That matters for personal.db's pool, which has a
// single connection that the following steps acquire again.
Result<std::optional<Branding>> read_branding(const PoolHandle& pool) {
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  return read_branding(conn->get());
}

// INSERT of the id, the 31 columns and both times; on conflict every column but created_at.
static const std::string& upsert_sql() {
  // Built once from the field list, so a new field reaches the statement without an edit here.
  // With two fields a and b, the placeholders are "?, ?, ?" (id, a, b) and the updates "a =
  // excluded.a, b = excluded.b, "; the trailing comma is why updated_at follows directly.
  static const std::string sql = [] {
    std::string placeholders = "?";
    std::string updates;
    std::apply([&](const auto&... f) { ((placeholders += ", ?", updates += fmt::format("{0} = excluded.{0}, ", f.name)), ...); },
               Branding::json_fields());
    return fmt::format(
        "INSERT INTO branding (id, {}, created_at, updated_at) VALUES ({}, ?, ?) ON CONFLICT(id) DO UPDATE SET "
        "{}updated_at = excluded.updated_at, is_deleted = 0",
        record_columns<Branding>(), placeholders, updates);
  }();
  return sql;
}

Status upsert_branding(Connection& db, const Branding& b, std::string_view now) {
  ASSIGN_OR_RETURN(auto st, db.prepare_cached(upsert_sql()));
  st.bind(1, kSingleton);
  // The filter accepts every field because the statement has a placeholder for each. Starting at
  // 2, the 31 fields take 2 to 32, so `next` is 33 for created_at and 34 is updated_at.
  const int next = bind_record(st, b, 2, [](const auto&) { return true; });
  st.bind(next, now);
  st.bind(next + 1, now);
  return st.run();
}

Result<PoolHandle> open_branding_database(const AppContext& ctx) {
  const fs::path& dir = ctx.paths.data_dir;
  if (dir.empty()) return fail(std::string("Failed to resolve app data dir: no application data directory is known"));
  if (auto made = ensure_private_dir(dir); !made) return fail("Failed to create app data dir: " + made.error());
  const fs::path path = dir / database_file_name(std::nullopt);
  if (auto linked = refuse_linked_database(path); !linked) return fail(linked.error());
  // The lock stays in scope until the function returns, so the encryption check, the file
  // preparation and the opening of the pool all happen while it is held.
  auto opening = FileLock::acquire(path.parent_path());
  if (!opening) return fail(opening.error());
  if (auto enc = ensure_database_encrypted(ctx, path); !enc) return fail(enc.error());
  if (auto made = prepare_private_database_file(path); !made) return fail(made.error());
  auto options = sqlite_connect_options(ctx, connection_url(path, OpenMode::ReadWriteCreate));
  if (!options) return fail(options.error());
  PoolOptions pool_options;
  // With one connection, code must let go of it before acquiring from this pool again; a nested
  // acquire would find none free.
  pool_options.max_connections = 1;
  pool_options.acquire_timeout = std::chrono::seconds(5);
  auto pool = Pool::open(*options, pool_options);
  if (!pool) return fail("Failed to open personal.db for branding: " + pool.error());
  return pool;
}

Result<std::optional<Branding>> load_branding(const AppContext& ctx, const BrandingStores& stores) {
  auto row = read_branding(stores.active);
  if (!row) return fail("Failed to fetch branding: " + row.error());
  // Without an organization, `personal` is null and must not be read, so this branch has to return
  // before the code below.
  if (!stores.organization()) {
    if (*row) return row;
    return import_legacy(ctx, stores.active);
  }

  auto personal = read_branding(stores.personal);
  if (!personal) return fail("Failed to fetch branding: " + personal.error());
  if (!*row) {
    if (!*personal) {
      auto imported = import_legacy(ctx, stores.personal);
      if (!imported) return imported;
      // The imported record stands in for personal.db's row from here on, so it both seeds the
      // organization and supplies the folder.
      personal = std::move(imported);
    }
    row = seed_organization(ctx, stores, *personal);
    if (!row) return row;
  }
  // The folder is replaced even when personal.db has none, so a value held in the organization's
  // row is never shown as this workstation's.
  if (*row) (*row)->acquisition_folder = *personal ? (*personal)->acquisition_folder : std::nullopt;
  return row;
}

Status update_branding_fields(const AppContext& ctx, const BrandingStores& stores, const Json& patch) {
  if (!patch.is_object()) return fail(std::string("Branding must be sent as an object of the fields to change."));
  // The encoded default record serves as the list of known field names, since unset fields are
  // written as null and not left out.
  const Json fields = branding_to_json(default_branding());
  if (!fields.is_object()) return fail(std::string("Failed to list the branding fields."));
  std::vector<std::string> keys;
  for (const auto& [key, value] : patch.items()) keys.push_back(key);
  // Sorting makes the error independent of the patch's order: with unknown keys "zeta" and
  // "alpha", "alpha" is reported either way.
  std::sort(keys.begin(), keys.end());
  for (const auto& key : keys) {
    if (!fields.contains(key)) return fail("Unknown branding field: " + key);
  }
  if (keys.empty()) return ok();

  if (!stores.organization()) {
    auto tx = stage_patch(ctx, stores.active, patch);
    if (!tx) return fail(tx.error());
    if (auto c = tx->commit(); !c) return fail("Failed to save branding: " + c.error());
    return ok();
  }

  // The workstation's folder goes to personal.db, the rest to the organization's row, which starts
  // from personal.db's when it has none yet.
  Json organization_patch = Json::object();
  Json workstation_patch = Json::object();
  for (const auto& [key, value] : patch.items()) (key == kAcquisitionFolder ? workstation_patch : organization_patch)[key] = value;

  std::optional<WriteTransaction> organization_tx;
  if (!organization_patch.empty()) {
    auto personal = read_branding(stores.personal);
    if (!personal) return fail("Failed to fetch branding: " + personal.error());
    // Must come before staging, which would otherwise merge the patch over an empty record and
    // lose the values personal.db could have supplied. The copy is committed in its own
    // transaction, so it remains even if a later step fails.
    if (auto seeded = seed_organization(ctx, stores, *personal); !seeded) return fail(seeded.error());
    auto tx = stage_patch(ctx, stores.active, organization_patch);
    if (!tx) return fail(tx.error());
    organization_tx.emplace(std::move(*tx));
  }
  if (!workstation_patch.empty()) {
    // Written while the organization's transaction is still open, so a failure here leaves both as
    // they were.
    auto tx = stage_patch(ctx, stores.personal, workstation_patch);
    if (!tx) return fail(tx.error());
    if (auto c = tx->commit(); !c) return fail("Failed to save branding: " + c.error());
  }
  if (organization_tx) {
    if (auto c = organization_tx->commit(); !c) return fail("Failed to save branding: " + c.error());
  }
  return ok();
}

Result<bool> apply_remote_org_name(const AppContext& ctx, const BrandingStores& stores, std::string_view name,
                                   std::string_view remote_name_updated_at) {
  if (!stores.organization()) return false;
  const std::string trimmed = trim_spaces(name);
  if (trimmed.empty()) return false;
  auto saved = device_settings::get_device_setting(stores.active, "org_name_saved_at");
  if (!saved) return fail(saved.error());
  auto remote = parse_rfc3339(remote_name_updated_at);
  if (!remote) return false;
  if (*saved) {
    // A time equal to the saved one is not newer and changes nothing. A saved time that cannot be
    // parsed is treated as absent, so the cloud's name is taken; an unreadable cloud time has
    // already returned false.
    if (auto saved_at = parse_rfc3339(**saved); saved_at && !later(*remote, *saved_at)) return false;
  }

  auto current = load_branding(ctx, stores);
  if (!current) return fail("Failed to fetch branding for org-name mirror: " + current.error());
  if (!*current || (*current)->practice_name != trimmed) {
    Json patch = Json::object();
    patch["practice_name"] = trimmed;
    // The colour is filled in only where there is none, so a colour the practice already has
    // survives the new name.
    if (!*current || (*current)->primary_color.empty()) patch["primary_color"] = kMirroredPrimaryColor;
    if (auto u = update_branding_fields(ctx, stores, patch); !u)
      return fail("Failed to mirror org name into branding: " + u.error());
  }
  if (auto w = device_settings::set_device_setting(stores.active, *ctx.clock, "org_name_shadow", trimmed); !w) return fail(w.error());
  // Stored last, so that after a failure in an earlier step the old time still stands and the same
  // cloud change is accepted on the next call. Once it is stored, a repeat of that change is no
  // longer later and returns false.
  if (auto w = device_settings::set_device_setting(stores.active, *ctx.clock, "org_name_saved_at", remote_name_updated_at); !w)
    return fail(w.error());
  return true;
}

}  // namespace kalvoro::db::branding
