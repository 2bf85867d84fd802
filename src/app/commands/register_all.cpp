#include "app/commands/register_all.hpp"

#include "app/commands/access.hpp"
#include "domains/scheduling/appointment_services_commands.hpp"
#include "domains/scheduling/appointments_commands.hpp"
#include "domains/scheduling/appointment_answers_commands.hpp"
#include "domains/billing/billing_commands.hpp"
#include "domains/backup/backup_commands.hpp"
#include "domains/practice/branding_commands.hpp"
#include "app/commands/cloud.hpp"
#include "app/commands/crypto.hpp"
#include "app/commands/database.hpp"
#include "domains/dental/dental_commands.hpp"
#include "domains/dental/dental_ops_commands.hpp"
#include "domains/documents/documents_commands.hpp"
#include "gateway/file_access.hpp"
#include "app/commands/gateway_commands.hpp"
#include "domains/inventory/inventory_commands.hpp"
#include "domains/inventory/purchasing_commands.hpp"
#include "app/commands/logs.hpp"
#include "app/commands/maintenance.hpp"
#include "domains/practice/member_mirror_commands.hpp"
#include "domains/notifications/notifications_commands.hpp"
#include "domains/practice/org_name_commands.hpp"
#include "domains/patients/patients_commands.hpp"
#include "domains/patients/patient_chart_commands.hpp"
#include "domains/practice/practice_profile_commands.hpp"
#include "app/commands/recovery.hpp"
#include "app/commands/record_locks.hpp"
#include "domains/clinical/records_commands.hpp"
#include "domains/reports/reports_commands.hpp"
#include "domains/practice/roles_commands.hpp"
#include "domains/practice/staff_commands.hpp"
#include "app/commands/sync_log.hpp"
#include "domains/billing/services_commands.hpp"
#include "domains/practice/users_commands.hpp"
#include "domains/clinical/templates_commands.hpp"
#include "domains/dental/treatment_commands.hpp"
#include "domains/scheduling/visit_completion_commands.hpp"
#include "domains/scheduling/appointment_plans_commands.hpp"
#include "domains/scheduling/appointment_prescriptions_commands.hpp"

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
