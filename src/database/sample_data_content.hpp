#pragma once
// The fixed lists of the demonstration data set. The generator indexes them by position, so the order
// of every list matters. Texts are Spanish and reach the database unchanged.
#include <array>
#include <string_view>
#include <utility>

namespace kalvoro::db::sample_content {
inline constexpr std::array<std::string_view, 30> kFemaleNames{
    "Vevav", "Zor", "Isabel", "Laura", "Carmen", "Sofía", "Lucía", "Elena", "Patricia", "Beatriz", "Daniela",
    "Camila", "Valentina", "Andrea", "Gabriela", "Verónica", "Adriana", "Mónica", "Silvia", "Cristina", "Paola",
    "Natalia", "Rocío", "Marta", "Inés", "Pilar", "Rosa", "Julia", "Alejandra", "Clara"};
inline constexpr std::array<std::string_view, 30> kMaleNames{
    "Juan", "Carlos", "Pedro", "Miguel", "José", "Diego", "Roberto", "Luis", "Javier", "Francisco", "Manuel",
    "Antonio", "Jorge", "Ricardo", "Daniel", "Sergio", "Alejandro", "Fernando", "Andrés", "Eduardo", "Raúl", "Hugo",
    "Pablo", "Rubén", "Óscar", "Mario", "Gustavo", "Iván", "Alberto", "Tomás"};
inline constexpr std::array<std::string_view, 30> kSurnames{
    "González", "Rodríguez", "Martínez", "Zivud", "Hernández", "García", "Díaz", "Sánchez", "Ramírez", "Torres",
    "Flores", "Morales", "Ortiz", "Jiménez", "Ruiz", "Pérez", "Castro", "Vargas", "Mendoza", "Cruz", "Silva",
    "Rojas", "Núñez", "Aguilar", "Romero", "Reyes", "Herrera", "Medina", "Castillo", "Vega"};
inline constexpr std::array<std::string_view, 15> kStreets{
    "Calle Principal", "Av. Central", "Calle Secundaria", "Av. Norte", "Calle Sur", "Av. Este", "Calle Oeste",
    "Av. Diagonal", "Calle Centro", "Av. Reforma", "Calle Libertad", "Av. Independencia", "Calle Hidalgo",
    "Av. Juárez", "Calle Morelos"};
struct StaffRow {
  std::string_view title;
  std::string_view role;
};
inline constexpr std::array<StaffRow, 10> kStaffRows{{
    {"Dra.", "doctor"},
    {"Dr.", "doctor"},
    {"Dra.", "doctor"},
    {"Enf.", "nurse"},
    {"Enf.", "nurse"},
    {"Enf.", "nurse"},
    {"Recep.", "receptionist"},
    {"Recep.", "receptionist"},
    {"Aux.", "assistant"},
    {"Aux.", "assistant"},
}};

struct NamedRow {
  std::string_view name;
  std::string_view description;
};
inline constexpr std::array<NamedRow, 6> kServiceCategories{{
    {"Consultas", "Servicios de consulta médica general y especializada"},
    {"Procedimientos", "Procedimientos médicos y quirúrgicos menores"},
    {"Terapias", "Sesiones de terapia y tratamiento continuo"},
    {"Estudios", "Estudios y pruebas diagnósticas"},
    {"Vacunación", "Aplicación de vacunas y biológicos"},
    {"Urgencias", "Atención de urgencias y primeros auxilios"},
}};
struct ServiceRow {
  std::string_view name;
  std::string_view category;
  double base_price;
  int minutes;
  std::string_view description;
};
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
inline constexpr std::array<NamedRow, 6> kInventoryCategories{{
    {"Medicamentos", "Fármacos y medicamentos de uso general"},
    {"Material de Curación", "Gasas, vendas, apósitos y material estéril"},
    {"Instrumental", "Instrumentos médicos y quirúrgicos"},
    {"Insumos Médicos", "Jeringas, agujas, guantes y otros consumibles"},
    {"Equipo de Protección", "EPP y material de bioseguridad"},
    {"Vacunas y Biológicos", "Biológicos refrigerados"},
}};
struct InventoryRow {
  std::string_view name;
  std::string_view unit;
  int category;
  double stock;
  double minimum;
};
// Every minimum lies below its stock.
inline constexpr std::array<InventoryRow, 67> kInventory{{
    {"Paracetamol", "tableta", 0, 150, 50},
    {"Ibuprofeno", "tableta", 0, 200, 50},
    {"Amoxicilina", "cápsula", 0, 120, 40},
    {"Loratadina", "tableta", 0, 100, 30},
    {"Omeprazol", "cápsula", 0, 90, 30},
    {"Naproxeno", "tableta", 0, 80, 25},
    {"Diclofenaco", "tableta", 0, 80, 25},
    {"Metformina", "tableta", 0, 150, 50},
    {"Losartán", "tableta", 0, 120, 40},
    {"Salbutamol", "frasco", 0, 25, 10},
    {"Insulina NPH", "frasco", 0, 18, 8},
    {"Solución Salina 500ml", "frasco", 0, 60, 20},
    {"Suero Glucosado 5%", "frasco", 0, 40, 15},
    {"Gasa Estéril", "pieza", 1, 300, 100},
    {"Venda Elástica", "rollo", 1, 60, 20},
    {"Venda de Yeso", "rollo", 1, 40, 15},
    {"Apósito Adhesivo", "pieza", 1, 200, 60},
    {"Apósito Hidrocoloide", "pieza", 1, 50, 15},
    {"Alcohol 70%", "litro", 1, 10, 3},
    {"Agua Oxigenada", "litro", 1, 8, 3},
    {"Yodo Povidona", "litro", 1, 6, 2},
    {"Cinta Adhesiva Médica", "rollo", 1, 40, 12},
    {"Suturas Absorbibles", "pieza", 1, 60, 20},
    {"Suturas No Absorbibles", "pieza", 1, 60, 20},
    {"Tijeras Quirúrgicas", "pieza", 2, 10, 3},
    {"Pinzas de Disección", "pieza", 2, 12, 4},
    {"Pinzas Kelly", "pieza", 2, 12, 4},
    {"Bisturí Desechable", "pieza", 2, 100, 30},
    {"Termómetro Digital", "pieza", 2, 8, 3},
    {"Estetoscopio", "pieza", 2, 5, 2},
    {"Baumanómetro", "pieza", 2, 5, 2},
    {"Oxímetro de Pulso", "pieza", 2, 6, 2},
    {"Otoscopio", "pieza", 2, 4, 2},
    {"Jeringa 3ml", "pieza", 3, 500, 150},
    {"Jeringa 5ml", "pieza", 3, 400, 120},
    {"Jeringa 10ml", "pieza", 3, 300, 100},
    {"Jeringa 20ml", "pieza", 3, 150, 50},
    {"Aguja 21G", "pieza", 3, 400, 120},
    {"Aguja 23G", "pieza", 3, 400, 120},
    {"Aguja 25G", "pieza", 3, 300, 100},
    {"Catéter IV 18G", "pieza", 3, 80, 25},
    {"Catéter IV 20G", "pieza", 3, 80, 25},
    {"Catéter IV 22G", "pieza", 3, 80, 25},
    {"Equipo de Venoclisis", "pieza", 3, 60, 20},
    {"Sonda Foley", "pieza", 3, 30, 10},
    {"Sonda Nasogástrica", "pieza", 3, 25, 8},
    {"Hisopos Estériles", "pieza", 3, 250, 80},
    {"Depresores Linguales", "pieza", 3, 300, 100},
    {"Guantes Látex Ch", "par", 4, 100, 30},
    {"Guantes Látex M", "par", 4, 150, 50},
    {"Guantes Látex G", "par", 4, 100, 30},
    {"Guantes Nitrilo Ch", "par", 4, 100, 30},
    {"Guantes Nitrilo M", "par", 4, 150, 50},
    {"Guantes Nitrilo G", "par", 4, 100, 30},
    {"Cubrebocas N95", "pieza", 4, 80, 25},
    {"Cubrebocas KN95", "pieza", 4, 100, 30},
    {"Cubrebocas Quirúrgico", "pieza", 4, 300, 100},
    {"Bata Desechable", "pieza", 4, 60, 20},
    {"Gorro Quirúrgico", "pieza", 4, 150, 50},
    {"Cubrezapatos", "par", 4, 120, 40},
    {"Lentes de Protección", "pieza", 4, 20, 6},
    {"Caretas Protectoras", "pieza", 4, 25, 8},
    {"Vacuna Influenza", "dosis", 5, 40, 15},
    {"Vacuna Hepatitis B", "dosis", 5, 30, 10},
    {"Vacuna Triple Viral", "dosis", 5, 25, 8},
    {"Vacuna Tétanos", "dosis", 5, 30, 10},
    {"Vacuna Neumococo", "dosis", 5, 20, 8},
}};
struct PlanTemplateRow {
  std::string_view name;
  std::string_view description;
  std::string_view diagnosis;
  int sessions;
};
inline constexpr std::array<PlanTemplateRow, 12> kPlanTemplates{{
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
struct ClinicalNoteRow {
  std::string_view title;
  std::string_view symptoms;
  std::string_view treatment;
  std::string_view observations;
};
inline constexpr std::array<ClinicalNoteRow, 8> kClinicalNotes{{
    {"Consulta General", "Paciente refiere dolor de cabeza ocasional. Signos vitales normales.", "Paracetamol 500mg c/8hrs por 3 días", "Paciente estable, buen estado general"},
    {"Consulta Especializada", "Evaluación de dolor lumbar crónico. Movilidad reducida.", "Ibuprofeno 400mg c/12hrs, terapia física", "Se recomienda iniciar fisioterapia"},
    {"Control de Rutina", "Control post-tratamiento. Paciente asintomático.", "Continuar con tratamiento actual", "Evolución favorable"},
    {"Consulta General", "Síntomas de resfriado común. Congestión nasal.", "Loratadina 10mg c/24hrs por 5 días", "Cuadro viral leve"},
    {"Control Prenatal", "Embarazo en evolución sin complicaciones.", "Ácido fólico, suplementos vitamínicos", "Próximo control en 4 semanas"},
    {"Consulta Pediátrica", "Niño con tos productiva de 5 días.", "Salbutamol nebulizado, hidratación", "Mejoría esperada en 48-72 horas"},
    {"Consulta Ginecológica", "Control anual sin hallazgos relevantes.", "Continuar autocuidado, próxima cita en 12 meses", "Resultados de laboratorio dentro de rangos"},
    {"Urgencias", "Crisis hipertensiva controlada en consulta.", "Ajuste de losartán 50mg, monitoreo en domicilio", "Reevaluación en 24 horas"},
}};
struct PrescriptionRow {
  std::string_view name;
  std::string_view medication;
  std::string_view dosage;
  std::string_view frequency;
  std::string_view duration;
  double quantity;
  std::string_view diagnosis;
};
inline constexpr std::array<PrescriptionRow, 8> kPrescriptions{{
    {"Analgésico común", "Paracetamol 500mg", "500mg", "1 tableta cada 8 horas", "5 días", 15, "Dolor leve a moderado"},
    {"Antiinflamatorio", "Ibuprofeno 400mg", "400mg", "1 tableta cada 12 horas", "5 días", 10, "Inflamación"},
    {"Antihistamínico", "Loratadina 10mg", "10mg", "1 tableta cada 24 horas", "10 días", 10, "Reacción alérgica"},
    {"Curso antibiótico", "Amoxicilina 500mg", "500mg", "1 cápsula cada 8 horas", "7 días", 21, "Infección bacteriana"},
    {"Protección gástrica", "Omeprazol 20mg", "20mg", "1 cápsula en ayunas", "14 días", 14, "Gastritis"},
    {"Control diabetes", "Metformina 850mg", "850mg", "1 tableta con cena", "30 días", 30, "Diabetes Mellitus tipo 2"},
    {"Control hipertensión", "Losartán 50mg", "50mg", "1 tableta cada mañana", "30 días", 30, "Hipertensión arterial"},
    {"Broncodilatador", "Salbutamol Inhalador", "100mcg", "2 inhalaciones cada 6h", "30 días", 1, "Asma bronquial"},
}};
inline constexpr std::array<std::string_view, 9> kPastStatuses{
    "completed", "completed", "completed", "completed", "completed", "completed", "completed", "cancelled",
    "no_show"};
inline constexpr std::array<std::string_view, 5> kAppointmentTypes{"consultation", "follow_up", "procedure", "therapy",
                                                                   "check_up"};
inline constexpr std::array<int, 4> kStartMinutes{0, 15, 30, 45};
inline constexpr std::array<std::string_view, 8> kInvoiceStatuses{"paid",    "paid",    "paid",    "paid",
                                                                  "pending", "pending", "overdue", "draft"};
inline constexpr std::array<std::string_view, 3> kPaymentMethods{"cash", "card", "transfer"};
struct FollowUpRow {
  std::string_view reason;
  std::string_view channel;
  int due_days;
  bool completed;
};
inline constexpr std::array<FollowUpRow, 6> kFollowUps{{
    {"Control post-operatorio", "phone", 2, false},
    {"Revisión de medicación", "email", 5, false},
    {"Recordatorio de cita de seguimiento", "sms", -1, false},
    {"Resultados de laboratorio pendientes", "phone", -3, false},
    {"Confirmar disponibilidad para limpieza", "in_person", 9, false},
    {"Llamada de bienvenida", "phone", -7, true},
}};
// Pairs of FDI tooth number and condition code; a zero tooth ends a shorter set.
using ToothCondition = std::pair<int, std::string_view>;
inline constexpr std::array<std::array<ToothCondition, 5>, 6> kConditionSets{{
    {{{11, "caries"}, {36, "filling"}, {46, "crown"}, {24, "sealant"}, {0, ""}}},
    {{{16, "filling"}, {26, "filling"}, {37, "caries"}, {0, ""}, {0, ""}}},
    {{{11, "veneer"}, {12, "veneer"}, {21, "veneer"}, {22, "veneer"}, {0, ""}}},
    {{{48, "missing"}, {38, "missing"}, {36, "implant"}, {35, "crown"}, {0, ""}}},
    {{{14, "caries"}, {15, "caries"}, {44, "filling"}, {45, "sealant"}, {27, "fracture"}}},
    {{{17, "crown"}, {27, "bridge"}, {26, "bridge"}, {25, "bridge"}, {34, "filling"}}},
}};
inline constexpr std::array<std::pair<std::string_view, int>, 3> kPerioSites{{{"MB", 3}, {"B", 2}, {"DB", 4}}};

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
