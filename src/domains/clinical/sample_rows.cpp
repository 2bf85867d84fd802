/*
 * Inserts sample clinical data: treatment plan templates with their materials, clinical notes, and
 * prescription templates with one medication line apiece. The text comes from fixed tables that
 * the loops walk by index, while the ids of templates, patients and items come from the caller's
 * set, so other rows can name the same ones. Patients and inventory items are only referred to
 * here, not inserted. Every row is written with is_sample = 1, which tells it apart from other
 * data. The first insert that fails ends the run.
 */
#include "domains/clinical/sample_rows.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

#include "core/ids.hpp"

namespace kalvoro::db::clinical {

namespace {

// Text and session count of one plan template. The views point at string literals, which live as
// long as the program, so no row owns or copies its text.
struct PlanTemplateRow {
  std::string_view name;
  std::string_view description;
  std::string_view diagnosis;
  int sessions;
};
// The insert loop runs to kSamplePlanTemplates, so that constant must not exceed the 12 entries
// here: operator[] on a std::array does no bounds check.
constexpr std::array<PlanTemplateRow, 12> kPlanTemplates{{
    {"Plan de Tratamiento Integral - Diabetes", "Tratamiento completo para control de diabetes tipo 2", "Diabetes Mellitus tipo 2", 12},
    {"Terapia Física Post-Operatoria", "Sesiones de fisioterapia para recuperación post-quirúrgica", "Recuperación post-quirúrgica de rodilla", 12},
    {"Control de Hipertensión", "Plan de 6 meses para control de presión arterial", "Hipertensión arterial esencial", 6},
    {"Rehabilitación Cardíaca", "Programa estructurado de rehabilitación cardíaca", "Post-infarto agudo de miocardio", 24},
    {"Tratamiento de Asma", "Plan de manejo de asma bronquial moderada", "Asma bronquial persistente", 8},
    {"Control Prenatal", "Seguimiento integral del embarazo", "Embarazo de 16 semanas", 9},
    {"Manejo de Dolor Crónico", "Plan multimodal para dolor lumbar crónico", "Lumbalgia crónica", 16},
    {"Tratamiento de Obesidad", "Plan integral de pérdida de peso", "Obesidad grado II", 24},
    {"Control Tiroides", "Seguimiento de hipotiroidismo", "Hipotiroidismo subclínico", 6},
    {"Recuperación Post-Fractura", "Rehabilitación de fractura de muñeca", "Fractura de Colles consolidada", 10},
    {"Tratamiento de Migraña", "Manejo preventivo de migraña crónica", "Migraña sin aura crónica", 12},
    {"Cuidado de Heridas", "Manejo de úlcera por presión", "Úlcera por presión grado II", 8},
}};
// Text of one visit note. Symptoms, treatment and observations are joined into the single content
// column on insert; only the title keeps a column of its own.
struct ClinicalNoteRow {
  std::string_view title;
  std::string_view symptoms;
  std::string_view treatment;
  std::string_view observations;
};
// The length 8 is repeated in the note loop as r % 8, so entries added here stay unused until that
// divisor changes too.
constexpr std::array<ClinicalNoteRow, 8> kClinicalNotes{{
    {"Consulta General", "Paciente refiere dolor de cabeza ocasional. Signos vitales normales.", "Paracetamol 500mg c/8hrs por 3 días", "Paciente estable, buen estado general"},
    {"Consulta Especializada", "Evaluación de dolor lumbar crónico. Movilidad reducida.", "Ibuprofeno 400mg c/12hrs, terapia física", "Se recomienda iniciar fisioterapia"},
    {"Control de Rutina", "Control post-tratamiento. Paciente asintomático.", "Continuar con tratamiento actual", "Evolución favorable"},
    {"Consulta General", "Síntomas de resfriado común. Congestión nasal.", "Loratadina 10mg c/24hrs por 5 días", "Cuadro viral leve"},
    {"Control Prenatal", "Embarazo en evolución sin complicaciones.", "Ácido fólico, suplementos vitamínicos", "Próximo control en 4 semanas"},
    {"Consulta Pediátrica", "Niño con tos productiva de 5 días.", "Salbutamol nebulizado, hidratación", "Mejoría esperada en 48-72 horas"},
    {"Consulta Ginecológica", "Control anual sin hallazgos relevantes.", "Continuar autocuidado, próxima cita en 12 meses", "Resultados de laboratorio dentro de rangos"},
    {"Urgencias", "Crisis hipertensiva controlada en consulta.", "Ajuste de losartán 50mg, monitoreo en domicilio", "Reevaluación en 24 horas"},
}};
// Feeds two tables: name and diagnosis go to the template, medication and frequency to both the
// template's description and its item line, the rest to the item line alone.
struct PrescriptionRow {
  std::string_view name;
  std::string_view medication;
  std::string_view dosage;
  std::string_view frequency;
  std::string_view duration;
  // Units for the whole course, not per day: one tablet every 8 hours for 5 days is 3 x 5 = 15.
  // The inhaler counts as 1 device, not in puffs.
  double quantity;
  std::string_view diagnosis;
};
constexpr std::array<PrescriptionRow, 8> kPrescriptions{{
    {"Analgésico común", "Paracetamol 500mg", "500mg", "1 tableta cada 8 horas", "5 días", 15, "Dolor leve a moderado"},
    {"Antiinflamatorio", "Ibuprofeno 400mg", "400mg", "1 tableta cada 12 horas", "5 días", 10, "Inflamación"},
    {"Antihistamínico", "Loratadina 10mg", "10mg", "1 tableta cada 24 horas", "10 días", 10, "Reacción alérgica"},
    {"Curso antibiótico", "Amoxicilina 500mg", "500mg", "1 cápsula cada 8 horas", "7 días", 21, "Infección bacteriana"},
    {"Protección gástrica", "Omeprazol 20mg", "20mg", "1 cápsula en ayunas", "14 días", 14, "Gastritis"},
    {"Control diabetes", "Metformina 850mg", "850mg", "1 tableta con cena", "30 días", 30, "Diabetes Mellitus tipo 2"},
    {"Control hipertensión", "Losartán 50mg", "50mg", "1 tableta cada mañana", "30 días", 30, "Hipertensión arterial"},
    {"Broncodilatador", "Salbutamol Inhalador", "100mcg", "2 inhalaciones cada 6h", "30 días", 1, "Asma bronquial"},
}};

}  // namespace

// Opens no transaction of its own, so rows inserted before a failure are left for the caller to
// keep or roll back. Items are picked modulo 100, so the set is expected to hold 100 item ids.
Status insert_sample_rows(Connection& db, const SampleSet& set) {
  const SampleIds& id = set.ids;
  for (int i = 0; i < kSamplePlanTemplates; ++i) {
    const auto& t = kPlanTemplates[i];
    RETURN_IF_ERROR(sample_row(
        db, "Failed to create sample treatment plan template",
        "INSERT INTO treatment_plan_templates (id, name, description, diagnosis, expected_sessions, is_active, "
        "created_at, updated_at, is_sample) VALUES (?, ?, ?, ?, ?, 1, datetime('now'), datetime('now'), 1)",
        id.plan_templates[i], t.name, t.description, t.diagnosis, static_cast<std::int64_t>(t.sessions)));
  }
  // A second pass, once the templates are in, so that each material's template_id names a row that
  // exists.
  for (int i = 0; i < kSamplePlanTemplates; ++i) {
    for (int k = 0; k < 2; ++k) {
      // The steps 3 and 7 give every line a different item position: template 0 takes 0 and 7,
      // template 1 takes 3 and 10, template 11 takes 33 and 40. The planned quantity is 5 for the
      // first line and 8 for the second.
      RETURN_IF_ERROR(sample_row(
          db, "Failed to add template material",
          "INSERT INTO treatment_template_materials (id, template_id, inventory_item_id, planned_quantity, created_at, "
          "updated_at, is_sample) VALUES (?, ?, ?, ?, datetime('now'), datetime('now'), 1)",
          new_uuid_v4(), id.plan_templates[i], id.items[(3 * i + 7 * k) % 100], static_cast<double>(5 + 3 * k)));
    }
  }
  // 48 notes over 8 texts use each text six times. Patients are taken in turn, starting again from
  // the first when there are fewer than 48.
  for (int r = 0; r < 48; ++r) {
    const auto& note = kClinicalNotes[r % 8];
    std::string content = fmt::format("**Síntomas:**\n{}\n\n**Tratamiento:**\n{}\n\n**Observaciones:**\n{}",
                                      note.symptoms, note.treatment, note.observations);
    RETURN_IF_ERROR(sample_row(db, "Failed to create sample record",
                               "INSERT INTO records (id, patient_id, title, content, record_type, created_at, "
                               "updated_at, is_sample) VALUES (?, ?, ?, ?, 'clinical_note', datetime('now'), "
                               "datetime('now'), 1)",
                               new_uuid_v4(), id.patients[r % kSamplePatients], note.title, content));
  }
  // The bound must match the length of kPrescriptions, and the set needs as many rx_templates ids.
  for (int t = 0; t < 8; ++t) {
    const auto& rx = kPrescriptions[t];
    RETURN_IF_ERROR(sample_row(
        db, "Failed to create sample prescription template",
        "INSERT INTO prescription_templates (id, name, description, diagnosis, is_active, created_at, updated_at, "
        "is_sample) VALUES (?, ?, ?, ?, 1, datetime('now'), datetime('now'), 1)",
        id.rx_templates[t], rx.name, fmt::format("{} - {}", rx.medication, rx.frequency), rx.diagnosis));
    std::optional<std::string> item;
    // Even rows are tied to stock, at item positions 0, 22, 44 and 66. Odd rows pass an empty
    // optional, which gives sample lines for medication without an inventory item.
    if (t % 2 == 0) item = id.items[(11 * t) % 100];
    RETURN_IF_ERROR(sample_row(
        db, "Failed to create sample prescription item",
        "INSERT INTO prescription_template_items (id, template_id, inventory_item_id, medication_name, dosage, "
        "frequency, duration, quantity_per_dispense, refills_allowed, order_index, created_at, updated_at, is_sample) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, 0, datetime('now'), datetime('now'), 1)",
        new_uuid_v4(), id.rx_templates[t], item, rx.medication, rx.dosage, rx.frequency, rx.duration, rx.quantity));
  }
  return ok();
}

}  // namespace kalvoro::db::clinical
