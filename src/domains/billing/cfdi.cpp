#include "domains/billing/cfdi.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "store/record.hpp"

namespace kalvoro::db::cfdi {

namespace {

constexpr std::string_view kMaterialsPrefix = "Materials used: ";
constexpr std::string_view kMaterialsSpanish = "Materiales utilizados: ";

Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }
Json text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

bool blank(const std::optional<std::string>& v) {
  return !v || std::all_of(v->begin(), v->end(), [](unsigned char c) { return std::isspace(c) != 0; });
}

std::string concept_description(const std::string& description) {
  if (description.starts_with(kMaterialsPrefix))
    return std::string(kMaterialsSpanish) + description.substr(kMaterialsPrefix.size());
  return description;
}

}  // namespace

Json build_cfdi_prefactura(const billing::Invoice& invoice, const std::vector<billing::InvoiceItem>& lines,
                           const branding::Branding& branding, const std::optional<CfdiReceiver>& patient) {
  // The discount as billed: within 0 and the subtotal.
  double discount = std::min(invoice.discount_amount.value_or(0.0), invoice.subtotal);
  if (!(discount >= 0)) discount = 0;
  const double tax = invoice.tax_amount.value_or(0.0);
  const double rate =
      effective_tax_rate(invoice.tax_rate, invoice.tax_amount, invoice.tax_base, invoice.subtotal, discount);

  Json conceptos = Json::array();
  for (const auto& line : lines) {
    Json c = Json::object();
    c["cantidad"] = number(line.quantity);
    c["descripcion"] = concept_description(line.description);
    c["importe"] = number(line.total);
    c["valor_unitario"] = number(line.unit_price);
    conceptos.push_back(std::move(c));
  }

  Json emisor = Json::object();
  emisor["lugar_expedicion"] = text(branding.postal_code);
  emisor["nombre"] = blank(branding.fiscal_name) ? branding.practice_name : *branding.fiscal_name;
  emisor["regimen_fiscal"] = text(branding.regimen_fiscal);
  emisor["rfc"] = text(branding.tax_id);

  Json traslados = Json::array();
  if (rate > 0) {
    Json t = Json::object();
    t["importe"] = number(tax);
    t["impuesto"] = "IVA";
    t["tasa_o_cuota"] = number(rate / 100.0);
    t["tipo_factor"] = "Tasa";
    traslados.push_back(std::move(t));
  }
  Json impuestos = Json::object();
  impuestos["total_impuestos_trasladados"] = number(tax);
  impuestos["traslados"] = std::move(traslados);

  std::string moneda = "USD";
  if (!blank(invoice.currency)) moneda = *invoice.currency;
  else if (!blank(branding.default_currency)) moneda = *branding.default_currency;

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
  ASSIGN_OR_RETURN(auto lines, query_records<InvoiceItem>(
                                   db,
                                   fmt::format("SELECT {} FROM invoice_items WHERE invoice_id = ? AND (is_deleted = 0 OR "
                                               "is_deleted IS NULL) ORDER BY created_at, rowid",
                                               record_columns<InvoiceItem>()),
                                   invoice_id));
  ASSIGN_OR_RETURN(auto patient, query_record<CfdiReceiver>(
                                     db,
                                     fmt::format("SELECT {} FROM patients WHERE id = ? AND (is_deleted = 0 OR "
                                                 "is_deleted IS NULL)",
                                                 record_columns<CfdiReceiver>()),
                                     invoice->patient_id));
  auto brand = load_branding();
  if (!brand) return fail("Failed to fetch branding: " + brand.error());
  return build_cfdi_prefactura(*invoice, lines, *brand ? **brand : branding::default_branding(), patient);
}

}  // namespace kalvoro::db::cfdi
