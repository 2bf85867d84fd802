/*
 * Seeds the built-in record templates, checks template definitions and the values recorded against
 * them, and lists, saves and deletes templates. A definition is JSON text: upsert_record_template
 * runs it through parse_template_fields and stores the text as given, while check_field_values
 * judges recorded values against the parsed fields. built_in_templates holds the catalogue that
 * ensure_default_templates inserts. Saving and deleting both ask live_system_template inside their
 * own transaction and refuse a live built-in before anything is written.
 */
#include "domains/clinical/record_template.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <set>

#include <fmt/format.h>

#include "core/app_context.hpp"
#include "core/time.hpp"
#include "sync/field_capture.hpp"
#include "store/record.hpp"
#include "sync/write_path.hpp"

namespace kalvoro::db::record_template {

namespace {

using Json = json::Json;

// Shared by both reads, so a listed and a singly fetched template have the same shape. is_deleted
// is not among the columns, so the record does not tell whether its row is deleted.
constexpr std::string_view kColumns = "id, specialty, name, description, fields, is_system, is_active, sort_order";

// ---------------------------------------------------------------------------------------------
// The built-in catalogue.

struct Descriptor {
  std::string_view key;
  std::string_view type;
  std::string_view unit;  // number fields only; may be empty
};
constexpr Descriptor num(std::string_view key, std::string_view unit) { return {key, "number", unit}; }
constexpr Descriptor text(std::string_view key) { return {key, "text", {}}; }
constexpr Descriptor area(std::string_view key) { return {key, "textarea", {}}; }
constexpr Descriptor date(std::string_view key) { return {key, "date", {}}; }
constexpr Descriptor scale(std::string_view key) { return {key, "scale", {}}; }

// Compact JSON with each descriptor's members in byte order of their names.
std::string descriptor_list(std::initializer_list<Descriptor> list) {
  // As an example, scale("pain") becomes key "pain", label "recordField.pain", max 10, min 0 and
  // type "scale", in that order.
  Json out = Json::array();
  for (const auto& d : list) {
    Json f = {{"key", d.key}, {"label", fmt::format("recordField.{}", d.key)}, {"type", d.type}};
    // Written for every number field, even when the unit is empty, as with phq9.
    if (d.type == "number") f["unit"] = d.unit;
    if (d.type == "scale") {
      f["min"] = 0;
      f["max"] = 10;
    }
    out.push_back(std::move(f));
  }
  return json::canonical(out);
}

BuiltInTemplate built_in(std::string_view id, std::string_view name, std::optional<std::string> specialty,
                         std::int64_t sort_order, std::initializer_list<Descriptor> fields) {
  return {std::string(id), std::string(name), std::move(specialty), sort_order, descriptor_list(fields)};
}

// Ids must be unique, since seeding skips an id that is already stored: a second entry with the
// same id would be dropped without an error. For the same reason an edit here does not reach a
// database that already holds the row.
std::vector<BuiltInTemplate> make_catalogue() {
  const auto none = std::nullopt;
  // Two specialties share this field list but need an entry each, because a row holds one
  // specialty.
  const auto mental = {num("phq9", ""), num("gad7", ""), text("mood"), area("notes"), area("plan")};
  // Sort order runs from 0 to 2 for templates without a specialty and is 10 for those with one,
  // except sys-refraction, whose 11 puts it after sys-ophthal in the same specialty.
  return {
      built_in("sys-vitals", "recordTemplate.vitals", none, 0,
               {num("temp", "C"), num("hr", "bpm"), num("rr", "/min"), text("bp"), num("spo2", "%"), num("weight", "kg"),
                num("height", "cm")}),
      built_in("sys-soap", "recordTemplate.soap", none, 1,
               {area("subjective"), area("objective"), area("assessment"), area("plan")}),
      built_in("sys-progress", "recordTemplate.progress", none, 2, {area("note")}),
      built_in("sys-general", "recordTemplate.general", "general", 10,
               {area("chiefComplaint"), text("bp"), num("hr", "bpm"), num("temp", "C"), text("diagnosis"), area("plan")}),
      built_in("sys-peds", "recordTemplate.peds", "pediatrics", 10,
               {num("weight", "kg"), num("height", "cm"), num("headCircumference", "cm"), area("milestones"),
                area("immunizations"), area("notes")}),
      built_in("sys-cardio", "recordTemplate.cardio", "cardiology", 10,
               {text("bp"), num("hr", "bpm"), area("ecgFindings"), num("ejectionFraction", "%"), area("notes")}),
      built_in("sys-prenatal", "recordTemplate.prenatal", "gynecology", 10,
               {date("lmp"), date("edd"), num("gestationalAge", "wk"), num("fundalHeight", "cm"),
                num("fetalHeartRate", "bpm"), num("weight", "kg"), text("bp"), area("notes")}),
      built_in("sys-mental-psychiatry", "recordTemplate.mental", "psychiatry", 10, mental),
      built_in("sys-mental-psychology", "recordTemplate.mental", "psychology", 10, mental),
      built_in("sys-physio", "recordTemplate.physio", "physiotherapy", 10,
               {text("region"), text("rom"), scale("pain"), area("exercises"), area("progress")}),
      built_in("sys-nutrition", "recordTemplate.nutrition", "nutrition", 10,
               {num("weight", "kg"), num("height", "cm"), num("waist", "cm"), num("bodyFat", "%"), area("dietPlan"),
                area("notes")}),
      built_in("sys-oncology", "recordTemplate.oncology", "oncology", 10,
               {text("diagnosis"), text("tnmStage"), text("treatmentLine"), text("regimen"), num("cycle", ""),
                area("markers"), area("notes")}),
      built_in("sys-derm", "recordTemplate.derm", "dermatology", 10,
               {text("lesionLocation"), area("lesionDescription"), text("diagnosis"), area("plan")}),
      built_in("sys-endo", "recordTemplate.endo", "endocrinology", 10,
               {num("glucose", "mg/dL"), num("hba1c", "%"), num("tsh", ""), num("weight", "kg"), area("plan")}),
      built_in("sys-gastro", "recordTemplate.gastro", "gastroenterology", 10,
               {area("chiefComplaint"), area("endoscopyFindings"), text("diagnosis"), area("plan")}),
      built_in("sys-surgery", "recordTemplate.surgery", "generalSurgery", 10,
               {text("procedure"), area("indication"), area("findings"), text("woundStatus"), area("plan")}),
      built_in("sys-geriatrics", "recordTemplate.geriatrics", "geriatrics", 10,
               {area("functionalStatus"), num("mmse", ""), text("fallsRisk"), area("medicationReview"), area("plan")}),
      built_in("sys-nephro", "recordTemplate.nephro", "nephrology", 10,
               {num("creatinine", "mg/dL"), num("egfr", ""), num("potassium", ""), text("bp"), area("plan")}),
      built_in("sys-neuro", "recordTemplate.neuro", "neurology", 10,
               {area("chiefComplaint"), area("neuroExam"), num("gcs", ""), text("diagnosis"), area("plan")}),
      built_in("sys-ophthal", "recordTemplate.ophthal", "ophthalmology", 10,
               {text("visualAcuityRight"), text("visualAcuityLeft"), num("iop", "mmHg"), area("fundusExam"), area("plan")}),
      built_in("sys-ortho", "recordTemplate.ortho", "orthopedics", 10,
               {text("region"), text("rom"), scale("pain"), area("imagingFindings"), area("plan")}),
      built_in("sys-ent", "recordTemplate.ent", "otolaryngology", 10,
               {text("earExam"), text("noseExam"), text("throatExam"), text("diagnosis"), area("plan")}),
      built_in("sys-pulmo", "recordTemplate.pulmo", "pulmonology", 10,
               {num("spo2", "%"), num("peakFlow", "L/min"), area("auscultation"), text("diagnosis"), area("plan")}),
      built_in("sys-rheum", "recordTemplate.rheum", "rheumatology", 10,
               {text("jointsInvolved"), text("morningStiffness"), num("esr", ""), num("crp", ""), scale("pain"),
                area("plan")}),
      built_in("sys-uro", "recordTemplate.uro", "urology", 10,
               {area("chiefComplaint"), num("psa", "ng/mL"), area("urinalysis"), text("diagnosis"), area("plan")}),
      built_in("sys-refraction", "recordTemplate.refraction", "ophthalmology", 11,
               {num("sphereRight", "D"), num("cylinderRight", "D"), num("axisRight", "deg"), num("addRight", "D"),
                num("sphereLeft", "D"), num("cylinderLeft", "D"), num("axisLeft", "deg"), num("addLeft", "D"),
                num("pupillaryDistance", "mm"), area("notes")}),
      built_in("sys-dental-note", "recordTemplate.dentalNote", "dental", 10,
               {area("chiefComplaint"), text("teethInvolved"), text("procedure"), area("plan")}),
  };
}

// ---------------------------------------------------------------------------------------------
// The field model.

bool valid_key(const std::string& key) {
  if (key.empty() || key.size() > 64) return false;
  // The explicit ranges accept ASCII alone whatever the locale, so an accented letter is refused
  // and the 64 bytes allowed above are also 64 characters.
  return std::all_of(key.begin(), key.end(), [](unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

bool blank(std::string_view s) {
  // Empty text counts as blank, because all_of is true for no elements. Just ASCII white space is
  // seen, so a name made of no-break spaces is not blank.
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

bool known_type(std::string_view type) {
  return std::find(std::begin(kFieldTypes), std::end(kFieldTypes), type) != std::end(kFieldTypes);
}

// Checks one descriptor and returns the parts that value checks need. keys is shared across the
// whole list and gains this field's key; position appears in the messages and counts from 1. The
// first failed check ends the reading.
Result<TemplateField> read_field(const Json& f, std::size_t position, std::set<std::string>& keys) {
  if (!f.is_object()) return fail(fmt::format("Field {} of the template is not an object.", position));
  // Returns the member whatever its type, or a null pointer when it is absent, so each use must
  // check the type. A member written as JSON null is present and fails those checks.
  auto text_member = [&](std::string_view name) -> const Json* {
    auto it = f.find(name);
    return it == f.end() ? nullptr : &*it;
  };
  TemplateField out;
  const Json* key = text_member("key");
  if (!key || !key->is_string() || !valid_key(key->get<std::string>()))
    return fail(fmt::format("Field {} of the template needs a key of letters, digits, \"-\" or \"_\" (up to 64).", position));
  out.key = key->get<std::string>();
  // insert reports false for a key already taken. Values are matched to fields by key, so a repeat
  // would leave the second field out of reach.
  if (!keys.insert(out.key).second)
    return fail(fmt::format("Field {} of the template repeats the key \"{}\".", position, out.key));
  const Json* label = text_member("label");
  // The label must be there and hold at most 500 bytes, but it is not copied to out. unit and
  // placeholder below are also checked without being copied, though they may be absent.
  if (!label || !label->is_string() || blank(label->get<std::string>()) || label->get<std::string>().size() > 500)
    return fail(fmt::format("Field {} of the template needs a label.", position));
  const Json* type = text_member("type");
  if (!type || !type->is_string() || !known_type(type->get<std::string>()))
    return fail(fmt::format(
        "Field {} of the template needs one of the types text, textarea, number, boolean, select, date or scale.",
        position));
  out.type = type->get<std::string>();
  for (std::string_view name : {"unit", "placeholder"}) {
    const Json* v = text_member(name);
    if (v && !v->is_string()) return fail(fmt::format("Field {} of the template has a {} that is not text.", position, name));
  }
  if (const Json* options = text_member("options")) {
    if (!options->is_array() || options->size() > 200)
      return fail(fmt::format("Field {} of the template has choices that are not a list of texts.", position));
    for (const auto& o : *options) {
      if (!o.is_string()) return fail(fmt::format("Field {} of the template has choices that are not a list of texts.", position));
      out.options.push_back(o.get<std::string>());
    }
  }
  // Checked for each type, so a text field whose min is not a number is refused as well.
  for (std::string_view name : {"min", "max"}) {
    const Json* v = text_member(name);
    if (!v) continue;
    if (!v->is_number() || !std::isfinite(v->get<double>()))
      return fail(fmt::format("Field {} of the template has a {} that is not a number.", position, name));
    (name == "min" ? out.min : out.max) = v->get<double>();
  }
  // A bound left out keeps the value TemplateField starts with, and the two are compared after
  // both were read: 5 and 5 is refused.
  if (out.type == "scale" && !(out.min < out.max))
    return fail(fmt::format("Field {} of the template has a scale whose minimum is not below its maximum.", position));
  return out;
}

bool valid_iso_date(std::string_view s) {
  // The length is tested first, because the fixed offsets below need ten characters.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  // Gives -1 unless the number takes up all n characters. from_chars also accepts a minus sign, so
  // "-5" gives -5, which the lower bounds on year, month and day then reject.
  auto number = [&](std::size_t at, std::size_t n) {
    int v = 0;
    auto [end, ec] = std::from_chars(s.data() + at, s.data() + at + n, v);
    return (ec == std::errc() && end == s.data() + at + n) ? v : -1;
  };
  const int y = number(0, 4), m = number(5, 2), d = number(8, 2);
  // The month must be known to lie between 1 and 12 before it indexes days.
  if (y < 1 || m < 1 || m > 12 || d < 1) return false;
  static constexpr int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024-02-29 passes, as February gets 28 + 1 days, while 1900-02-29 fails: 1900 divides by 100
  // but not by 400.
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return d <= days[m - 1] + (m == 2 && leap ? 1 : 0);
}

// A number as messages write it: whole numbers without a fraction part.
std::string number_text(double v) {
  // 10.0 gives "10" and 2.5 gives "2.5". The 1e15 limit keeps the cast well within a 64-bit
  // integer.
  if (v == std::floor(v) && std::abs(v) < 1e15) return fmt::format("{}", static_cast<std::int64_t>(v));
  return fmt::format("{}", v);
}

Status check_value(const TemplateField& f, const Json& v) {
  // Null passes for each type, so a field can be recorded without a value.
  if (v.is_null()) return ok();
  if (f.type == "number") return v.is_number() ? ok() : fail(fmt::format("The value of \"{}\" must be a number.", f.key));
  if (f.type == "boolean") return v.is_boolean() ? ok() : fail(fmt::format("The value of \"{}\" must be true or false.", f.key));
  if (f.type == "scale") {
    // Both ends are allowed: on a scale from 0 to 10, the value 10 passes and 10.5 is refused.
    if (!v.is_number() || v.get<double>() < f.min || v.get<double>() > f.max)
      return fail(fmt::format("The value of \"{}\" must be a number from {} to {}.", f.key, number_text(f.min),
                              number_text(f.max)));
    return ok();
  }
  // The remaining types hold text. Empty text passes for date and select too, and a select without
  // options takes any text.
  if (!v.is_string()) return fail(fmt::format("The value of \"{}\" must be text.", f.key));
  const auto& s = v.get_ref<const std::string&>();
  if (f.type == "date" && !s.empty() && !valid_iso_date(s)) return fail(fmt::format("The value of \"{}\" must be a date written YYYY-MM-DD.", f.key));
  if (f.type == "select" && !s.empty() && !f.options.empty() &&
      std::find(f.options.begin(), f.options.end(), s) == f.options.end())
    return fail(fmt::format("The value of \"{}\" must be one of the field's choices.", f.key));
  return ok();
}

Result<bool> live_system_template(Connection& db, std::string_view id) {
  // A deleted built-in does not match, so it no longer counts as one here.
  ASSIGN_OR_RETURN(auto flag, query_scalar<std::int64_t>(
                                  db, "SELECT is_system FROM record_templates WHERE id = ? AND is_deleted = 0", 0, id));
  return flag == 1;
}

}  // namespace

Result<std::vector<TemplateField>> parse_template_fields(std::string_view fields_text) {
  if (fields_text.size() > kMaxFieldsText) return fail(std::string("The template's fields are too large."));
  auto parsed = json::parse(fields_text);
  // Repeated member names in the JSON are refused here; two fields that use the same key are
  // caught in read_field through keys.
  if (!parsed || parsed->has_duplicates() || !parsed->value().is_array())
    return fail(std::string("The template's fields must be a JSON list."));
  const Json& doc = parsed->value();
  if (doc.size() > kMaxFields) return fail(fmt::format("A template holds at most {} fields.", kMaxFields));
  // An empty list is accepted and gives a template without fields.
  std::vector<TemplateField> out;
  std::set<std::string> keys;
  for (std::size_t i = 0; i < doc.size(); ++i) {
    ASSIGN_OR_RETURN(auto f, read_field(doc[i], i + 1, keys));
    out.push_back(std::move(f));
  }
  return out;
}

// Each recorded key must be a field of the template, but no field has to be recorded: an empty
// object passes.
Status check_field_values(const std::vector<TemplateField>& fields, std::string_view values_text) {
  if (values_text.size() > kMaxValuesText) return fail(std::string("The recorded values are too large."));
  auto parsed = json::parse(values_text);
  if (!parsed || parsed->has_duplicates() || !parsed->value().is_object())
    return fail(std::string("The recorded values must be a JSON object."));
  for (const auto& [key, value] : parsed->value().items()) {
    auto f = std::find_if(fields.begin(), fields.end(), [&](const TemplateField& t) { return t.key == key; });
    if (f == fields.end()) return fail(fmt::format("\"{}\" is not a field of this note's template.", key));
    RETURN_IF_ERROR(check_value(*f, value));
  }
  return ok();
}

const std::vector<BuiltInTemplate>& built_in_templates() {
  // Built on the first call and once only, even with several threads; the returned reference stays
  // valid until the program ends.
  static const std::vector<BuiltInTemplate> catalogue = make_catalogue();
  return catalogue;
}

Status ensure_default_templates(const PoolHandle& pool) {
  // db refers into conn, so conn must outlive the transaction.
  auto conn = pool->acquire();
  if (!conn) return fail(conn.error());
  Connection& db = conn->get();
  ASSIGN_OR_RETURN(auto tx, Transaction::begin(db));
  // The capture triggers note these inserts; they are no edit of this device, so the notes go.
  ASSIGN_OR_RETURN(auto mark, read_capture_mark(db));
  // OR IGNORE leaves a stored row with the same id as it is, even one marked deleted, so a
  // repeated run adds just the ids that are absent.
  for (const auto& t : built_in_templates()) {
    RETURN_IF_ERROR(db.execute("INSERT OR IGNORE INTO record_templates (id, specialty, name, description, fields, "
                               "is_system, is_active, sort_order) VALUES (?, ?, ?, '', ?, 1, 1, ?)",
                               t.id, t.specialty, t.name, t.fields, t.sort_order));
  }
  // This has to come before the commit, so that the inserts and the removal of their notes take
  // effect together.
  RETURN_IF_ERROR(discard_captures_after(db, mark));
  return tx.commit();
}

Result<std::vector<RecordTemplate>> list_record_templates(Connection& db, const std::optional<std::string>& specialty) {
  // Without a specialty the bound text is empty, so just the templates without one match;
  // "cardiology" adds the cardiology ones to them. Built-ins come first, then sort_order decides,
  // then the name.
  return query_records<RecordTemplate>(
      db,
      fmt::format("SELECT {} FROM record_templates WHERE is_deleted = 0 AND is_active = 1 AND (specialty IS NULL OR "
                  "specialty = '' OR specialty = ?) ORDER BY is_system DESC, sort_order, name",
                  kColumns),
      specialty.value_or(std::string()));
}

Result<std::optional<RecordTemplate>> get_record_template(Connection& db, std::string_view id) {
  // Nothing filters on is_deleted or is_active, so deleted and inactive templates are found too.
  return query_record<RecordTemplate>(db, fmt::format("SELECT {} FROM record_templates WHERE id = ?", kColumns), id);
}

Result<RecordTemplate> upsert_record_template(const AppContext& ctx, const PoolHandle& pool,
                                              const UpsertRecordTemplateInput& in, std::string new_id,
                                              const std::string& now) {
  if (blank(in.name)) return fail(std::string("A template needs a name."));
  // Run for its checks alone: the parsed list is dropped.
  RETURN_IF_ERROR(parse_template_fields(in.fields));
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  // Checked inside the transaction: a built-in cannot arrive between the check and the write.
  const std::string id = in.id.value_or(std::move(new_id));
  ASSIGN_OR_RETURN(bool system, live_system_template(tx.db(), id));
  if (system) return fail(std::string(kSystemNotEditable));
  // Must be read before the insert, after which the row exists in either case. Deleted rows are
  // found too, which matches the ON CONFLICT test, as that also goes by id alone.
  ASSIGN_OR_RETURN(auto existing, get_record_template(tx.db(), id));
  // An empty specialty is stored as null; list_record_templates treats the two alike.
  const std::optional<std::string> specialty =
      in.specialty && !in.specialty->empty() ? in.specialty : std::optional<std::string>{};
  // created_at is left out of the update part, so an existing row keeps its first one. is_system
  // is not listed, so a new row takes the column's default. An omitted is_active or sort_order is
  // written as 1 or 0, and on an update that replaces the stored value.
  RETURN_IF_ERROR(tx.db().execute(
      "INSERT INTO record_templates (id, specialty, name, description, fields, is_active, sort_order, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) ON CONFLICT(id) DO UPDATE SET specialty = excluded.specialty, "
      "name = excluded.name, description = excluded.description, fields = excluded.fields, is_active = "
      "excluded.is_active, sort_order = excluded.sort_order, updated_at = excluded.updated_at",
      id, specialty, in.name, in.description, in.fields, std::int64_t{in.is_active.value_or(true) ? 1 : 0},
      in.sort_order.value_or(0), now, now));
  // Read back so that the bookkeeping and the answer both hold the row as stored.
  ASSIGN_OR_RETURN(auto stored, get_record_template(tx.db(), id));
  if (!stored) return fail(std::string(kNoRowsError), ErrorKind::NotFound);
  if (existing) {
    RETURN_IF_ERROR(tx.updated("record_templates", id, json::encode(*stored)));
  } else {
    RETURN_IF_ERROR(tx.created("record_templates", id, json::encode(*stored)));
  }
  RETURN_IF_ERROR(tx.commit());
  return std::move(*stored);
}

Status delete_record_template(const AppContext& ctx, const PoolHandle& pool, std::string_view id) {
  ASSIGN_OR_RETURN(auto tx, WriteTransaction::begin(ctx, pool));
  // Asked in the same transaction as the deletion, so the row cannot become a built-in between the
  // two.
  ASSIGN_OR_RETURN(bool system, live_system_template(tx.db(), id));
  if (system) return fail(std::string(kSystemNotDeletable));
  RETURN_IF_ERROR(tx.deleted("record_templates", id));
  return tx.commit();
}

}  // namespace kalvoro::db::record_template
