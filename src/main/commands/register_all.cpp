#include "main/commands/register_all.hpp"

#include "main/commands/access.hpp"
#include "main/commands/appointment_services.hpp"
#include "main/commands/appointments.hpp"
#include "main/commands/appointment_answers.hpp"
#include "main/commands/billing.hpp"
#include "main/commands/backup.hpp"
#include "main/commands/branding.hpp"
#include "main/commands/cloud.hpp"
#include "main/commands/crypto.hpp"
#include "main/commands/database.hpp"
#include "main/commands/dental.hpp"
#include "main/commands/dental_ops.hpp"
#include "main/commands/documents.hpp"
#include "main/commands/files.hpp"
#include "main/commands/gateway_commands.hpp"
#include "main/commands/inventory.hpp"
#include "main/commands/purchasing.hpp"
#include "main/commands/logs.hpp"
#include "main/commands/maintenance.hpp"
#include "main/commands/member_mirror.hpp"
#include "main/commands/notifications.hpp"
#include "main/commands/org_name.hpp"
#include "main/commands/patients.hpp"
#include "main/commands/patient_chart.hpp"
#include "main/commands/practice_profile.hpp"
#include "main/commands/recovery.hpp"
#include "main/commands/record_locks.hpp"
#include "main/commands/records.hpp"
#include "main/commands/reports.hpp"
#include "main/commands/roles.hpp"
#include "main/commands/staff.hpp"
#include "main/commands/sync_log.hpp"
#include "main/commands/services.hpp"
#include "main/commands/users.hpp"
#include "main/commands/templates.hpp"
#include "main/commands/treatment.hpp"
#include "main/commands/visit_completion.hpp"
#include "main/commands/appointment_plans.hpp"
#include "main/commands/appointment_prescriptions.hpp"

namespace kalvoro::main {

CommandRegistry make_command_registry() {
  CommandRegistry registry;
  register_gateway_commands(registry);
  register_access_commands(registry);
  register_cloud_commands(registry);
  register_database_commands(registry);
  register_maintenance_commands(registry);
  register_backup_commands(registry);
  register_role_commands(registry);
  register_user_commands(registry);
  register_patient_commands(registry);
  register_patient_chart_commands(registry);
  register_record_commands(registry);
  register_document_commands(registry);
  register_branding_commands(registry);
  register_practice_profile_commands(registry);
  register_org_name_commands(registry);
  register_member_mirror_commands(registry);
  register_sync_log_commands(registry);
  register_record_lock_commands(registry);
  register_app_log_commands(registry);
  register_file_commands(registry);
  register_recovery_commands(registry);
  register_billing_commands(registry);
  register_crypto_commands(registry);
  register_staff_commands(registry);
  register_dental_commands(registry);
  register_dental_ops_commands(registry);
  register_inventory_commands(registry);
  register_purchasing_commands(registry);
  register_services_commands(registry);
  register_visit_billing_commands(registry);
  register_appointment_commands(registry);
  register_appointment_service_commands(registry);
  register_appointment_answer_commands(registry);
  register_treatment_commands(registry);
  register_report_commands(registry);
  register_treatment_plan_commands(registry);
  register_prescription_template_commands(registry);
  register_visit_completion_commands(registry);
  register_notification_commands(registry);
  register_appointment_plan_commands(registry);
  register_appointment_prescription_commands(registry);
  return registry;
}

}  // namespace kalvoro::main
