#pragma once
// The CFDI 4.0 pre-invoice of one invoice: a JSON document with the data a stamping provider needs
// (issuer, receiver, concepts, transferred tax, totals), saying in its own text that it is not a
// stamped CFDI. Nothing is signed, stamped or sent.
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "domains/billing/billing.hpp"
#include "domains/practice/branding.hpp"
#include "store/sqlite.hpp"

namespace kalvoro::db::cfdi {

using json::Json;

inline constexpr std::string_view kNotStampedNotice = "Datos para timbrado; NO es un CFDI timbrado";

// The billed patient as the pre-invoice's receiver: their fiscal data, read from their row.
#define KALVORO_CFDI_RECEIVER_FIELDS(F)        \
  F(Key, std::string, id)                      \
  F(Optional, std::string, fiscal_rfc)         \
  F(Optional, std::string, fiscal_name)        \
  F(Optional, std::string, fiscal_postal_code) \
  F(Optional, std::string, fiscal_regimen)     \
  F(Optional, std::string, fiscal_uso_cfdi)

struct CfdiReceiver {
  KALVORO_ROW(CfdiReceiver, "patients", KALVORO_CFDI_RECEIVER_FIELDS)
};

// Every object's keys in ascending byte order; numbers as stored, a non-finite one as null.
Json build_cfdi_prefactura(const billing::Invoice& invoice, const std::vector<billing::InvoiceItem>& lines,
                           const branding::Branding& branding, const std::optional<CfdiReceiver>& patient);

// What a stamping provider would refuse in a pre-invoice, checked before any file is written: one
// entry per field of the issuer ("emisor") or the receiver ("receptor") that is missing or not of
// the form the CFDI 4.0 catalogues use.
struct PrefacturaProblem {
  std::string party;    // "emisor" or "receptor"
  std::string field;    // the document's key: "rfc", "nombre", "regimen_fiscal", "lugar_expedicion", ...
  std::string problem;  // "missing" or "invalid"
  KALVORO_JSON_RECORD(PrefacturaProblem, party, field, problem)
};
std::vector<PrefacturaProblem> prefactura_problems(const Json& doc);

// Reads the live invoice, its live lines and its patient, then the branding through `load_branding`
// (none gives the default branding).
using BrandingLoader = std::function<Result<std::optional<branding::Branding>>()>;
Result<Json> export_invoice_prefactura(Connection& db, std::string_view invoice_id,
                                       const BrandingLoader& load_branding);

}  // namespace kalvoro::db::cfdi
