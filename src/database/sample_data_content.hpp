/*
 * Constant lists, all views over literals, so nothing is allocated and the texts live as long as
 * the program. `pick_sample_name` draws from the three name lists by number, and the service rows
 * are there for the steps that write or refer to services. The last two constants steer
 * `clear_sample_data`: it empties the tables in the order of `kClearOrder`, and for
 * inventory_items it adds `kItemAdoptionCondition` to the conditions it derives from the schema's
 * foreign keys.
 */
#pragma once
// The fixed lists of the demonstration data set that more than one domain's sample step reads (the
// names, the services), and the loader's order of clearing. The steps index the lists by position,
// so the order of every list matters; each domain keeps its own lists in its sample step. Texts are
// Spanish and reach the database unchanged.
#include <array>
#include <string_view>
#include <utility>

namespace kalvoro::db::sample_content {
// Used for even numbers: 0 gives the first entry, 58 the last, 60 the first again. The 30 is also
// written out in `pick_sample_name`; with fewer names than the declared size the rest would
// silently be empty texts.
inline constexpr std::array<std::string_view, 30> kFemaleNames{
    "Vevav", "Zor", "Isabel", "Laura", "Carmen", "Sofía", "Lucía", "Elena", "Patricia", "Beatriz", "Daniela",
    "Camila", "Valentina", "Andrea", "Gabriela", "Verónica", "Adriana", "Mónica", "Silvia", "Cristina", "Paola",
    "Natalia", "Rocío", "Marta", "Inés", "Pilar", "Rosa", "Julia", "Alejandra", "Clara"};
// Used for odd numbers: 1 gives the first entry, 59 the last. It must keep the same size as the
// female list, because one reference is bound to either of them. "Óscar" is the entry that starts
// with a two-byte capital, which the lower-casing for mail addresses has to handle.
inline constexpr std::array<std::string_view, 30> kMaleNames{
    "Juan", "Carlos", "Pedro", "Miguel", "José", "Diego", "Roberto", "Luis", "Javier", "Francisco", "Manuel",
    "Antonio", "Jorge", "Ricardo", "Daniel", "Sergio", "Alejandro", "Fernando", "Andrés", "Eduardo", "Raúl", "Hugo",
    "Pablo", "Rubén", "Óscar", "Mario", "Gustavo", "Iván", "Alberto", "Tomás"};
// Both surnames of a person come from this list by separate hashes, so they can be equal. Accents
// and ñ vanish in mail addresses: "Núñez" becomes "nez".
inline constexpr std::array<std::string_view, 30> kSurnames{
    "González", "Rodríguez", "Martínez", "Zivud", "Hernández", "García", "Díaz", "Sánchez", "Ramírez", "Torres",
    "Flores", "Morales", "Ortiz", "Jiménez", "Ruiz", "Pérez", "Castro", "Vargas", "Mendoza", "Cruz", "Silva",
    "Rojas", "Núñez", "Aguilar", "Romero", "Reyes", "Herrera", "Medina", "Castillo", "Vega"};

struct ServiceRow {
  std::string_view name;
  // The category's name, not an id; rows belong together by identical spelling, accents included.
  std::string_view category;
  double base_price;
  int minutes;
  std::string_view description;
};
// The 28 rows match the 28 service ids in `SampleIds` and the number told in `kSampleDataCreated`;
// the six different category names match its six category ids. A row added or removed here means
// changing those as well.
inline constexpr std::array<ServiceRow, 28> kServices{{
    {"Consulta General", "Consultas", 350, 30, "Consulta médica general"},
    {"Consulta Especializada", "Consultas", 550, 45, "Consulta con especialista"},
    {"Consulta Pediátrica", "Consultas", 400, 30, "Consulta pediátrica"},
    {"Consulta Ginecológica", "Consultas", 600, 45, "Consulta ginecológica"},
    {"Control de Rutina", "Consultas", 280, 20, "Control y seguimiento"},
    {"Control Prenatal", "Consultas", 450, 30, "Seguimiento de embarazo"},
    {"Curación Menor", "Procedimientos", 200, 15, "Curación de heridas menores"},
    {"Curación Mayor", "Procedimientos", 380, 30, "Curación de heridas profundas"},
    {"Extracción Simple", "Procedimientos", 450, 30, "Procedimiento de extracción"},
    {"Sutura", "Procedimientos", 520, 30, "Sutura de heridas"},
    {"Drenaje de Absceso", "Procedimientos", 480, 30, "Drenaje y limpieza"},
    {"Retiro de Puntos", "Procedimientos", 180, 15, "Retiro de suturas"},
    {"Aplicación de Inyección", "Procedimientos", 150, 10, "Aplicación intramuscular"},
    {"Terapia Física", "Terapias", 300, 60, "Sesión de fisioterapia"},
    {"Terapia Respiratoria", "Terapias", 320, 45, "Tratamiento respiratorio"},
    {"Terapia Ocupacional", "Terapias", 310, 60, "Rehabilitación funcional"},
    {"Masaje Terapéutico", "Terapias", 260, 50, "Masaje médico"},
    {"Electrocardiograma", "Estudios", 380, 20, "ECG en reposo"},
    {"Pruebas de Laboratorio", "Estudios", 420, 15, "Toma de muestras"},
    {"Ultrasonido", "Estudios", 650, 30, "Estudio ecográfico"},
    {"Densitometría", "Estudios", 580, 25, "Densitometría ósea"},
    {"Vacuna Influenza", "Vacunación", 220, 10, "Vacuna estacional contra la influenza"},
    {"Vacuna Triple Viral", "Vacunación", 280, 10, "SRP"},
    {"Vacuna Hepatitis B", "Vacunación", 250, 10, "Vacuna hepatitis B"},
    {"Vacuna Tétanos", "Vacunación", 200, 10, "Refuerzo antitetánico"},
    {"Atención de Urgencia", "Urgencias", 750, 60, "Consulta de urgencias"},
    {"Nebulización", "Urgencias", 220, 20, "Terapia con nebulizador"},
    {"Suero Intravenoso", "Urgencias", 380, 45, "Hidratación parenteral"},
}};

// Children stand before the tables they point at. By the time a table is reached, the sample rows
// of the earlier ones are deleted or have become real, so what still points at it from there is a
// reason to keep the row. All eight tables named in `kItemAdoptionCondition` come before
// inventory_items for that reason. Each table listed must exist and have an is_sample column, or
// its statement fails and the whole clearing with it. A new table with sample rows has to be
// placed ahead of its parents.
inline constexpr std::array<std::string_view, 37> kClearOrder{
    "perio_measurements", "perio_exams", "dental_treatment_items", "dental_procedures", "dental_conditions",
    "dental_images", "lab_cases", "patient_recare", "operatories", "payments", "appointment_treatment_plans",
    "appointment_prescriptions", "appointment_material_sources", "appointment_materials_planned",
    "appointment_materials_used", "appointment_services", "invoice_items", "service_materials",
    "treatment_template_materials", "prescription_template_items", "records", "invoices", "appointments",
    "treatment_plan_templates", "prescription_templates", "inventory_transactions", "inventory_lots",
    "inventory_stock", "purchase_orders", "inventory_items", "inventory_locations", "inventory_categories",
    "services", "service_categories", "staff", "patient_followups", "patients"};

// A stock item that a real row uses stays (and becomes real) when the sample data is cleared.
inline constexpr std::string_view kItemAdoptionCondition =
    "EXISTS (SELECT 1 FROM inventory_transactions x WHERE x.item_id = inventory_items.id AND COALESCE(x.is_sample, 0) = 0)"
    " OR EXISTS (SELECT 1 FROM inventory_lots x WHERE x.item_id = inventory_items.id AND COALESCE(x.is_sample, 0) = 0)"
    " OR EXISTS (SELECT 1 FROM inventory_stock x WHERE x.item_id = inventory_items.id AND COALESCE(x.is_sample, 0) = 0)"
    " OR EXISTS (SELECT 1 FROM service_materials x WHERE x.item_id = inventory_items.id AND COALESCE(x.is_sample, 0) = 0"
    " /* natural-key: every live row - adoption is about existence */)"
    " OR EXISTS (SELECT 1 FROM appointment_materials_planned x WHERE x.item_id = inventory_items.id AND COALESCE(x.is_sample, 0) = 0)"
    " OR EXISTS (SELECT 1 FROM appointment_materials_used x WHERE x.item_id = inventory_items.id AND COALESCE(x.is_sample, 0) = 0)"
    " OR EXISTS (SELECT 1 FROM treatment_template_materials x WHERE x.inventory_item_id = inventory_items.id AND COALESCE(x.is_sample, 0) = 0)"
    " OR EXISTS (SELECT 1 FROM prescription_template_items x WHERE x.inventory_item_id = inventory_items.id AND COALESCE(x.is_sample, 0) = 0)";

}  // namespace kalvoro::db::sample_content
