/*
 * Turns a stored invoice into a JSON pre-invoice and checks such a document for fields a stamping
 * provider would refuse. export_invoice_prefactura reads the invoice, lines, patient and branding
 * in turn, stopping at the first failure, and hands them to build_cfdi_prefactura, which touches
 * no database. Absent data becomes null in the document instead of an error. prefactura_problems
 * later reads the finished JSON, not the records, so its keys must match the ones the builder
 * writes.
 */
#include "domains/billing/cfdi.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>

#include <fmt/format.h>

#include "store/record.hpp"

namespace kalvoro::db::cfdi {

namespace {

constexpr std::string_view kMaterialsPrefix = "Materials used: ";
constexpr std::string_view kMaterialsSpanish = "Materiales utilizados: ";

// JSON has no form for NaN or infinity, so these become null rather than an unreadable number.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// Absent, empty and whitespace-only all count as blank. The unsigned char parameter matters:
// std::isspace is undefined for the negative values that bytes of UTF-8 text can have as plain
// char.
bool blank(const std::optional<std::string>& v) {
  return !v || std::all_of(v->begin(), v->end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

// Swaps just the leading label and keeps the rest as recorded: "Materials used: Gauze" becomes
// "Materiales utilizados: Gauze". The match is exact, including case and the trailing space; other
// descriptions pass through unchanged.
std::string concept_description(const std::string& description) {
  if (description.starts_with(kMaterialsPrefix))
    return std::string(kMaterialsSpanish) + description.substr(kMaterialsPrefix.size());
  return description;
}

// Three letters (a company) or four (a person), the date of registration as YYMMDD, and a
// three-character check code; upper case, no blanks.
bool is_rfc(std::string_view given) {
  // "Ñ" is one of the RFC's letters; two bytes in UTF-8, counted here as one.
  std::string text(given);
  // Must run before the length is taken, or a 12-character code with one "Ñ" would measure 13 and
  // be split as a person's. Each pass removes one occurrence, so the loop ends.
  for (std::size_t at; (at = text.find("\xc3\x91")) != std::string::npos;) text.replace(at, 2, "N");
  // The length alone decides the split: 12 gives 3 letters, 13 gives 4, and both leave 6 digits
  // and 3 check characters. Returning on 0 keeps the substr offsets below within the text.
  const std::size_t letters = text.size() == 12 ? 3 : text.size() == 13 ? 4 : 0;
  if (letters == 0) return false;
  const auto upper = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || c == '&'; });
  };
  const auto digits = [](std::string_view s) { return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }); };
  const std::string_view all(text);
  const std::string_view head = all.substr(0, letters), date = all.substr(letters, 6), check = all.substr(letters + 6);
  if (!upper(head) || !digits(date)) return false;
  if (!std::all_of(check.begin(), check.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }))
    return false;
  // Relies on the digit check above. For "850412" this gives month 4 and day 12; the year is not
  // examined.
  const int month = (date[2] - '0') * 10 + (date[3] - '0'), day = (date[4] - '0') * 10 + (date[5] - '0');
  return month >= 1 && month <= 12 && day >= 1 && day <= 31;
}

bool is_postal_code(std::string_view text) {
  // The size test also turns away empty text, for which all_of alone would answer true.
  return text.size() == 5 && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The tax regimes of the SAT's catalogue c_RegimenFiscal.
constexpr std::array<std::string_view, 19> kRegimes{"601", "603", "605", "606", "607", "608", "610",
                                                     "611", "612", "614", "615", "616", "620", "621",
                                                     "622", "623", "624", "625", "626"};
// The uses of the SAT's catalogue c_UsoCFDI.
constexpr std::array<std::string_view, 23> kUses{"G01", "G02", "G03", "I01", "I02", "I03", "I04", "I05",
                                                 "I06", "I07", "I08", "D01", "D02", "D03", "D04", "D05",
                                                 "D06", "D07", "D08", "D09", "D10", "S01", "CP01"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

// Entries come out in the order of the check calls below, at most one per field. The text is
// judged untrimmed, so " 601" is invalid, not missing.
std::vector<PrefacturaProblem> prefactura_problems(const Json& doc) {
  std::vector<PrefacturaProblem> out;
  // A party that is absent or not an object, and a value that is null or not a string, all leave
  // the text empty and so count as missing. A null `valid` asks just for presence.
  const auto check = [&](std::string_view party, std::string_view field, bool (*valid)(std::string_view)) {
    const auto p = doc.find(party);
    std::string text;
    if (p != doc.end() && p->is_object()) {
      const auto v = p->find(field);
      if (v != p->end() && v->is_string()) text = v->get<std::string>();
    }
    const bool missing = std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isspace(c) != 0; });
    if (missing) out.push_back({std::string(party), std::string(field), "missing"});
    else if (valid && !valid(text)) out.push_back({std::string(party), std::string(field), "invalid"});
  };
  // These lambdas capture nothing, which lets them convert to the plain function pointer that
  // check takes.
  const auto regime = [](std::string_view s) { return listed(kRegimes, s); };
  const auto use = [](std::string_view s) { return listed(kUses, s); };
  check("emisor", "rfc", is_rfc);
  check("emisor", "nombre", nullptr);
  check("emisor", "regimen_fiscal", regime);
  check("emisor", "lugar_expedicion", is_postal_code);
  check("receptor", "rfc", is_rfc);
  check("receptor", "nombre", nullptr);
  check("receptor", "regimen_fiscal_receptor", regime);
  check("receptor", "domicilio_fiscal_receptor", is_postal_code);
  check("receptor", "uso_cfdi", use);
  return out;
}

Json build_cfdi_prefactura(const billing::Invoice& invoice, const std::vector<billing::InvoiceItem>& lines,
                           const branding::Branding& branding, const std::optional<CfdiReceiver>& patient) {
  // The discount as billed: within 0 and the subtotal.
  double discount = std::min(invoice.discount_amount.value_or(0.0), invoice.subtotal);
  // Written as a negation so that NaN, which fails every comparison, also becomes 0. With a
  // subtotal of 100, a discount of 150 is billed as 100 and one of -5 as 0.
  if (!(discount >= 0)) discount = 0;
  const double tax = invoice.tax_amount.value_or(0.0);
  const double rate =
      effective_tax_rate(invoice.tax_rate, invoice.tax_amount, invoice.tax_base, invoice.subtotal, discount);

  Json conceptos = Json::array();
  for (const auto& line : lines) {
    // Nested objects follow the key order too: a new key goes in at its sorted place, not at the
    // end.
    Json c = Json::object();
    c["cantidad"] = number(line.quantity);
    c["descripcion"] = concept_description(line.description);
    c["importe"] = number(line.total);
    c["valor_unitario"] = number(line.unit_price);
    conceptos.push_back(std::move(c));
  }

  Json emisor = Json::object();
  emisor["lugar_expedicion"] = text(branding.postal_code);
  // A blank fiscal name falls back to the practice name, while the other issuer fields stay null
  // when unset.
  emisor["nombre"] = blank(branding.fiscal_name) ? branding.practice_name : *branding.fiscal_name;
  emisor["regimen_fiscal"] = text(branding.regimen_fiscal);
  emisor["rfc"] = text(branding.tax_id);

  Json traslados = Json::array();
  // Without a positive rate the list stays an empty array, though the tax total below is still
  // written.
  if (rate > 0) {
    Json t = Json::object();
    t["importe"] = number(tax);
    t["impuesto"] = "IVA";
    // The rate is held as a percentage and written as a fraction: 16 becomes 0.16.
    t["tasa_o_cuota"] = number(rate / 100.0);
    t["tipo_factor"] = "Tasa";
    traslados.push_back(std::move(t));
  }
  Json impuestos = Json::object();
  impuestos["total_impuestos_trasladados"] = number(tax);
  impuestos["traslados"] = std::move(traslados);

  // The invoice's own currency wins, then the practice's default, then USD; a whitespace-only
  // value counts as unset at both steps.
  std::string moneda = "USD";
  if (!blank(invoice.currency)) moneda = *invoice.currency;
  else if (!blank(branding.default_currency)) moneda = *branding.default_currency;

  // With no patient all five keys are still present as null, so prefactura_problems reports five
  // missing receiver fields.
  Json receptor = Json::object();
  receptor["domicilio_fiscal_receptor"] = patient ? text(patient->fiscal_postal_code) : Json(nullptr);
  receptor["nombre"] = patient ? text(patient->fiscal_name) : Json(nullptr);
  receptor["regimen_fiscal_receptor"] = patient ? text(patient->fiscal_regimen) : Json(nullptr);
  receptor["rfc"] = patient ? text(patient->fiscal_rfc) : Json(nullptr);
  receptor["uso_cfdi"] = patient ? text(patient->fiscal_uso_cfdi) : Json(nullptr);

  // Keys are set in ascending byte order; the ordered object keeps that order when written.
  Json doc = Json::object();
  doc["aviso"] = kNotStampedNotice;
  doc["conceptos"] = std::move(conceptos);
  doc["descuento"] = number(discount);
  doc["emisor"] = std::move(emisor);
  doc["fecha"] = invoice.issue_date;
  doc["folio"] = invoice.invoice_number;
  doc["impuestos"] = std::move(impuestos);
  doc["moneda"] = moneda;
  doc["receptor"] = std::move(receptor);
  doc["subtotal"] = number(invoice.subtotal);
  doc["tipo"] = "prefactura-cfdi-4.0";
  doc["total"] = number(invoice.total);
  doc["version"] = "4.0";
  return doc;
}

// Succeeds even when fiscal fields are null or malformed; judging them is left to
// prefactura_problems on the returned document.
Result<Json> export_invoice_prefactura(Connection& db, std::string_view invoice_id,
                                       const BrandingLoader& load_branding) {
  using billing::Invoice;
  using billing::InvoiceItem;
  ASSIGN_OR_RETURN(auto invoice,
                   query_record<Invoice>(db,
                                         fmt::format("SELECT {} FROM invoices WHERE id = ? AND (is_deleted = 0 OR "
                                                     "is_deleted IS NULL)",
                                                     record_columns<Invoice>()),
                                         invoice_id));
  if (!invoice) return fail(std::string(billing::kInvoiceNotFound));
  // rowid settles the order of lines that share a created_at, so repeated exports list them alike.
  ASSIGN_OR_RETURN(auto lines, query_records<InvoiceItem>(
                                   db,
                                   fmt::format("SELECT {} FROM invoice_items WHERE invoice_id = ? AND (is_deleted = 0 OR "
                                               "is_deleted IS NULL) ORDER BY created_at, rowid",
                                               record_columns<InvoiceItem>()),
                                   invoice_id));
  // A patient whose row is absent or marked deleted is no error: the optional stays empty and the
  // receiver is written with nulls.
  ASSIGN_OR_RETURN(auto patient, query_record<CfdiReceiver>(
                                     db,
                                     fmt::format("SELECT {} FROM patients WHERE id = ? AND (is_deleted = 0 OR "
                                                 "is_deleted IS NULL)",
                                                 record_columns<CfdiReceiver>()),
                                     invoice->patient_id));
  // A loader that fails ends the export, whereas one that succeeds with no branding yields the
  // default.
  auto brand = load_branding();
  if (!brand) return fail("Failed to fetch branding: " + brand.error());
  return build_cfdi_prefactura(*invoice, lines, *brand ? **brand : branding::default_branding(), patient);
}

}  // namespace kalvoro::db::cfdi
