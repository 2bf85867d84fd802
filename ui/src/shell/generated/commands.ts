// Written by kalvoro-bridge-types from the command table and the commands' handlers; do not edit.
// After changing a command: build/<preset>/kalvoro-bridge-types > ui/src/shell/generated/commands.ts

/** Every permission a role can hold. */
export type Permission =
  | 'appointments:create'
  | 'appointments:delete'
  | 'appointments:edit'
  | 'appointments:view'
  | 'billing:create'
  | 'billing:edit'
  | 'billing:view'
  | 'inventory:manage'
  | 'inventory:view'
  | 'patients:create'
  | 'patients:delete'
  | 'patients:edit'
  | 'patients:view'
  | 'prescriptions:create'
  | 'prescriptions:edit'
  | 'prescriptions:view'
  | 'records:create'
  | 'records:delete'
  | 'records:edit'
  | 'records:view'
  | 'reports:view'
  | 'settings:manage'
  | 'staff:manage'
  | 'users:manage';

/** The commands the program answers, with their arguments and answers. */
export interface CommandMap {
  acquire_record_lock: { args: { tableName: string; recordId: string; userId: string }; result: unknown };
  add_invoice_item: { args: { invoiceId: string; input: CreateInvoiceItemInput }; result: InvoiceItem };
  add_payment: { args: { input: AddPaymentInput }; result: Payment };
  add_planned_material: { args: { input: AddPlannedMaterialInput }; result: AppointmentMaterialPlanned };
  add_prescription_template_item: { args: { input: CreatePrescriptionTemplateItemInput }; result: PrescriptionTemplateItem };
  add_service_material: { args: { input: AddServiceMaterialInput }; result: ServiceMaterial };
  add_service_to_appointment: { args: { input: AddServiceToAppointmentInput }; result: AppointmentService };
  add_template_material: { args: { input: AddTemplateMaterialInput }; result: TemplateMaterial };
  add_template_milestone: { args: { input: CreateTemplateMilestoneInput }; result: TemplateMilestone };
  add_treatment_item: { args: { input: AddTreatmentItemInput }; result: DentalTreatmentItem };
  add_used_material: { args: { input: AddUsedMaterialInput }; result: AppointmentMaterialUsed };
  adjust_stock: { args: { input: AdjustStockInput }; result: InventoryItem };
  apply_remote_org_name: { args: { name: string; remoteNameUpdatedAt: string }; result: boolean };
  assign_appointment: { args: { id: string; input: AssignAppointmentInput }; result: Appointment };
  attach_prescription_to_appointment: { args: { input: AttachPrescriptionInput }; result: AppointmentPrescription };
  attach_treatment_plan_to_appointment: { args: { input: AttachTreatmentPlanInput }; result: AppointmentTreatmentPlan };
  auth_me: { args: { token: string }; result: DesktopUser };
  auth_refresh: { args: { refreshToken: string }; result: AuthResult };
  bill_treatment_items: { args: { input: BillTreatmentItemsInput }; result: Invoice };
  calculate_service_capacity: { args: { serviceId: string }; result: unknown };
  calendar_connect: { args: { provider?: string | null }; result: CalendarConnectResult };
  calendar_disconnect: { args: Record<string, never>; result: null };
  calendar_list_calendars: { args: Record<string, never>; result: CalendarListItem[] };
  calendar_set_client_id: { args: { provider?: string | null; clientId: string }; result: null };
  calendar_set_config: { args: { input: CalendarConfigInput; language?: string | null }; result: null };
  calendar_status: { args: Record<string, never>; result: CalendarStatus };
  calendar_sync_now: { args: Record<string, never>; result: CalendarSyncReport };
  cancel_appointment: { args: { id: string; reason?: string | null }; result: Appointment };
  chat_add_room_members: { args: { roomId: string; newUserIds: string[] }; result: null };
  chat_attach_upload: { args: Record<string, never>; result: ChatAttachmentUpload };
  chat_attachment_data: { args: { attachmentId: string }; result: Uint8Array };
  chat_attachment_save_as: { args: { attachmentId: string; destPath: string }; result: null };
  chat_attachment_save_for_open: { args: { attachmentId: string; fileName: string }; result: string };
  chat_clear_draft: { args: { roomId: string }; result: null };
  chat_create_group_room: { args: { title: string; memberUserIds: string[] }; result: ChatRoomView };
  chat_delete_message: { args: { roomId: string; messageId: string }; result: null };
  chat_edit_message: { args: { roomId: string; messageId: string; body: string }; result: ChatMessageView };
  chat_get_draft: { args: { roomId: string }; result: string };
  chat_get_or_create_direct_room: { args: { otherUserId: string }; result: ChatRoomView };
  chat_leave_room: { args: { roomId: string }; result: null };
  chat_list_messages: { args: { roomId: string; before?: string | null; limit: number }; result: ChatMessageView[] };
  chat_list_reactions: { args: { roomId: string }; result: ChatReactionView[] };
  chat_list_rooms: { args: Record<string, never>; result: ChatRoomSummary[] };
  chat_mark_read: { args: { roomId: string; upToSentAt: string }; result: null };
  chat_provision_device_identity: { args: { accessToken: string; deviceId: string; organizationId: string }; result: unknown };
  chat_search: { args: { query: string; roomId?: string | null }; result: ChatSearchHit[] };
  chat_send_message: { args: { roomId: string; kind: string; body?: string | null; attachment?: AttachmentMeta | null }; result: ChatMessageView };
  chat_set_draft: { args: { roomId: string; body: string }; result: null };
  chat_toggle_reaction: { args: { roomId: string; messageId: string; emoji: string }; result: boolean };
  chat_typing: { args: { roomId: string }; result: null };
  check_appointment_conflicts: { args: { staffId?: string | null; date: string; startTime: string; endTime: string; excludeId?: string | null }; result: Appointment[] };
  check_invoice_prefactura: { args: { invoiceId: string }; result: PrefacturaProblem[] };
  check_record_lock: { args: { tableName: string; recordId: string }; result: unknown };
  cleanup_old_notifications: { args: { daysOld: number }; result: number };
  clear_app_logs: { args: Record<string, never>; result: null };
  clear_planned_materials: { args: { appointmentId: string }; result: null };
  clear_remembered_session: { args: { signOut?: boolean | null }; result: null };
  clear_sample_data: { args: Record<string, never>; result: string };
  complete_appointment: { args: { id: string }; result: Appointment };
  complete_patient_followup: { args: { followupId: string; input: CompletePatientFollowupInput }; result: boolean };
  complete_visit: { args: { input: CompleteVisitInput }; result: CompleteVisitResult };
  create_appointment: { args: { input: CreateAppointmentInput }; result: Appointment };
  create_audit_log: { args: { input: CreateAuditLogInput }; result: CreatedAuditEntry };
  create_backup: { args: Record<string, never>; result: BackupResult };
  create_inventory_category: { args: { input: CreateCategoryInput }; result: InventoryCategory };
  create_inventory_item: { args: { input: CreateItemInput }; result: InventoryItem };
  create_inventory_location: { args: { input: CreateLocationInput }; result: InventoryLocation };
  create_inventory_lot: { args: { input: CreateLotInput }; result: InventoryLot };
  create_invoice: { args: { input: CreateInvoiceInput }; result: Invoice };
  create_invoice_from_appointment: { args: { appointmentId: string; taxBase?: string | null; taxRate?: number | null; currency?: string | null; taxRounding?: string | null }; result: Invoice };
  create_notification: { args: { input: CreateNotificationInput }; result: Notification };
  create_patient: { args: { input: CreatePatientInput }; result: Patient };
  create_patient_followup: { args: { input: CreatePatientFollowupInput }; result: PatientFollowup };
  create_perio_exam: { args: { patientId: string; appointmentId?: string | null; examinerStaffId?: string | null; note?: string | null }; result: PerioExam };
  create_prescription_template: { args: { input: CreatePrescriptionTemplateInput }; result: PrescriptionTemplate };
  create_purchase_order: { args: { input: PurchaseOrderInput }; result: PurchaseOrder };
  create_record: { args: { input: CreateRecordInput }; result: ClinicalRecord };
  create_recurring_appointments: { args: { input: CreateAppointmentInput }; result: AppointmentSeriesResult };
  create_role: { args: { input: CreateRoleInput }; result: Role };
  create_sample_data: { args: Record<string, never>; result: string };
  create_service: { args: { input: CreateServiceInput }; result: Service };
  create_service_category: { args: { input: CreateServiceCategoryInput }; result: ServiceCategory };
  create_staff_member: { args: { input: CreateStaffInput }; result: StaffMember };
  create_treatment_plan_template: { args: { input: CreateTreatmentPlanTemplateInput }; result: TreatmentPlanTemplate };
  crypto_bootstrap: { args: Record<string, never>; result: unknown };
  crypto_bootstrap_status: { args: Record<string, never>; result: unknown };
  crypto_consume_pending_envelopes: { args: Record<string, never>; result: unknown };
  crypto_enroll_peers: { args: Record<string, never>; result: unknown };
  crypto_get_device_public_key: { args: Record<string, never>; result: string };
  crypto_publish_identity_key: { args: Record<string, never>; result: unknown };
  crypto_restore_from_phrase: { args: { phrase: string }; result: unknown };
  delete_appointment: { args: { id: string }; result: null };
  delete_backup: { args: { filename: string }; result: boolean };
  delete_dental_condition: { args: { id: string }; result: null };
  delete_dental_image: { args: { id: string }; result: null };
  delete_dental_procedure: { args: { id: string }; result: null };
  delete_document: { args: { id: string }; result: boolean };
  delete_inventory_category: { args: { id: string }; result: null };
  delete_inventory_item: { args: { id: string }; result: null };
  delete_inventory_location: { args: { id: string }; result: null };
  delete_inventory_lot: { args: { id: string }; result: null };
  delete_invoice: { args: { id: string }; result: null };
  delete_lab_case: { args: { id: string }; result: null };
  delete_operatory: { args: { id: string }; result: null };
  delete_patient: { args: { id: string }; result: null };
  delete_patient_followup: { args: { followupId: string }; result: null };
  delete_perio_exam: { args: { id: string }; result: null };
  delete_prescription_template: { args: { templateId: string }; result: DeleteOutcome };
  delete_prescription_template_item: { args: { itemId: string }; result: null };
  delete_purchase_order: { args: { id: string }; result: null };
  delete_recare: { args: { id: string }; result: null };
  delete_record: { args: { id: string }; result: null };
  delete_record_template: { args: { id: string }; result: null };
  delete_role: { args: { id: string }; result: boolean };
  delete_service: { args: { id: string }; result: null };
  delete_service_category: { args: { id: string }; result: null };
  delete_staff_member: { args: { id: string }; result: null };
  delete_template_material: { args: { materialId: string }; result: null };
  delete_template_milestone: { args: { milestoneId: string }; result: null };
  delete_treatment_item: { args: { id: string }; result: null };
  delete_treatment_plan_template: { args: { templateId: string }; result: null };
  delete_user: { args: { id: string }; result: boolean };
  detach_prescription_from_appointment: { args: { junctionId: string }; result: null };
  detach_treatment_plan_from_appointment: { args: { junctionId: string }; result: null };
  device_key_holds: { args: Record<string, never>; result: unknown };
  dismiss_all_notifications: { args: { userId: string }; result: null };
  dismiss_notification: { args: { id: string }; result: null };
  dismiss_startup_warning: { args: Record<string, never>; result: unknown };
  exchange_desktop_code: { args: { code: string }; result: AuthResult };
  export_backup: { args: { destinationPath: string }; result: BackupResult };
  export_invoice_prefactura: { args: { invoiceId: string }; result: unknown };
  finalize_invoice: { args: { id: string }; result: Invoice };
  find_database_backup: { args: Record<string, never>; result: unknown };
  get_active_staff: { args: { page?: PageArg | null }; result: StaffMember[] | StaffPage };
  get_active_treatment_plan_templates_count: { args: Record<string, never>; result: number };
  get_all_patients: { args: { query?: string | null; page?: PageArg | null; after?: PatientCursor | null }; result: Patient[] | PatientPage };
  get_all_roles: { args: Record<string, never>; result: Role[] };
  get_appointment: { args: { id: string }; result: Appointment | null };
  get_appointment_materials_summary: { args: { appointmentId: string }; result: AppointmentMaterialsSummary };
  get_appointment_operatory: { args: { appointmentId: string }; result: string | null };
  get_appointment_services: { args: { appointmentId: string }; result: AppointmentService[] };
  get_appointments: { args: { from?: string | null; to?: string | null; page?: PageArg | null; query?: string | null; limit?: number | null; types?: string[] | null; statuses?: string[] | null }; result: Appointment[] | AppointmentPage | AppointmentMatch[] };
  get_appointments_by_date: { args: { date: string }; result: Appointment[] };
  get_appointments_by_patient: { args: { patientId: string; page?: PageArg | null }; result: Appointment[] | AppointmentPage };
  get_appointments_by_staff: { args: { staffId: string; from?: string | null; to?: string | null; page?: PageArg | null }; result: Appointment[] | AppointmentPage };
  get_appointments_by_status: { args: { status: string; page?: PageArg | null }; result: Appointment[] | AppointmentPage };
  get_archived_patients: { args: { query?: string | null; page?: PageArg | null; after?: PatientCursor | null }; result: Patient[] | PatientPage };
  get_audit_logs: { args: { filter?: AuditLogFilter | null }; result: AuditLogEntry[] };
  get_audit_logs_by_entity: { args: { entityType: string; entityId: string }; result: AuditLogEntry[] };
  get_audit_record_labels: { args: { records: RecordRef[] }; result: RecordLabel[] };
  get_audit_stats: { args: Record<string, never>; result: AuditStats };
  get_backup_directory: { args: Record<string, never>; result: string };
  get_backup_settings: { args: Record<string, never>; result: BackupSettings };
  get_branding: { args: Record<string, never>; result: Branding | null };
  get_current_database_info: { args: Record<string, never>; result: unknown };
  get_dashboard_stats: { args: Record<string, never>; result: DashboardStats };
  get_database_health: { args: Record<string, never>; result: unknown };
  get_database_info: { args: Record<string, never>; result: BackupInfo };
  get_deleted_patient_invoices: { args: { status?: string | null; patientId?: string | null; search?: string | null; from?: string | null; to?: string | null; paymentMethod?: string | null; page?: PageArg | null; after?: InvoiceCursor | null; query?: string | null; limit?: number | null; statuses?: string[] | null }; result: InvoiceDetail[] | InvoicePage };
  get_dental_conditions: { args: { patientId: string }; result: DentalCondition[] };
  get_dental_image_original: { args: { attachmentId: string }; result: string | null };
  get_dental_images: { args: { patientId: string }; result: DentalImage[] };
  get_dental_report: { args: Record<string, never>; result: DentalReport };
  get_document: { args: { id: string }; result: Document };
  get_document_data: { args: { id: string }; result: number[] };
  get_documents: { args: { category?: string | null; search?: string | null; page?: PageArg | null }; result: Document[] | DocumentPage };
  get_documents_by_category: { args: { category: string; page?: PageArg | null }; result: Document[] | DocumentPage };
  get_documents_by_patient: { args: { patientId: string; page?: PageArg | null }; result: Document[] | DocumentPage };
  get_due_recare: { args: Record<string, never>; result: PatientRecare[] };
  get_entity_sync_version: { args: { entityType: string; entityId: string }; result: unknown };
  get_expiring_lots: { args: { daysAhead?: number | null; page?: PageArg | null }; result: ExpiringLot[] | ExpiringPage };
  get_financial_trends: { args: Record<string, never>; result: FinancialTrends };
  get_inventory_by_category: { args: { categoryId: string; page?: PageArg | null }; result: InventoryItemView[] | ItemPage };
  get_inventory_categories: { args: Record<string, never>; result: InventoryCategory[] };
  get_inventory_category: { args: { id: string }; result: InventoryCategory | null };
  get_inventory_item: { args: { id: string }; result: InventoryItemView | null };
  get_inventory_item_by_sku: { args: { sku: string }; result: InventoryItemView | null };
  get_inventory_items: { args: { page?: PageArg | null; query?: string | null; limit?: number | null }; result: InventoryItemView[] | ItemPage };
  get_inventory_locations: { args: Record<string, never>; result: InventoryLocation[] };
  get_invoice: { args: { id: string }; result: InvoiceDetail };
  get_invoices: { args: { status?: string | null; patientId?: string | null; search?: string | null; from?: string | null; to?: string | null; paymentMethod?: string | null; page?: PageArg | null; after?: InvoiceCursor | null; query?: string | null; limit?: number | null; statuses?: string[] | null }; result: InvoiceDetail[] | InvoicePage };
  get_invoices_by_patient: { args: { patientId: string; page?: PageArg | null; after?: InvoiceCursor | null }; result: InvoiceDetail[] | InvoicePage };
  get_invoices_by_status: { args: { status: string; page?: PageArg | null; after?: InvoiceCursor | null }; result: InvoiceDetail[] | InvoicePage };
  get_item_lots: { args: { itemId: string }; result: InventoryLot[] };
  get_item_stock_by_location: { args: { itemId: string }; result: ItemStockByLocation };
  get_item_transactions: { args: { itemId: string; limit?: number | null; page?: PageArg | null }; result: InventoryMovementView[] | MovementPage };
  get_lab_cases: { args: { patientId: string }; result: LabCase[] };
  get_log_dir: { args: Record<string, never>; result: string };
  get_lot_exposures: { args: { lotNumber: string; page?: PageArg | null }; result: LotExposure[] | ExposurePage };
  get_low_stock_items: { args: { page?: PageArg | null }; result: InventoryItemView[] | ItemPage };
  get_material_usage_traceability: { args: { itemId: string; dateFrom: string; dateTo: string; page?: PageArg | null }; result: MaterialUsageTrace[] | TracePage };
  get_member_specialty: { args: { userId: string }; result: MemberSpecialty | null };
  get_monthly_material_usage: { args: { months: number }; result: MonthlyMaterialUsage[] };
  get_monthly_trends: { args: Record<string, never>; result: MonthlyTrend[] };
  get_my_pending_assignments: { args: Record<string, never>; result: Appointment[] };
  get_my_permissions: { args: Record<string, never>; result: string[] | null };
  get_notification_count: { args: { userId: string }; result: NotificationCount };
  get_notification_history: { args: { userId: string; limit?: number | null }; result: Notification[] };
  get_notifications: { args: { userId: string }; result: Notification[] };
  get_patient: { args: { id: string }; result: Patient | null };
  get_patient_cost_analysis: { args: { orderBy?: string | null; currency?: string | null }; result: PatientCost[] };
  get_patient_history: { args: { patientId: string }; result: PatientHistoryEntry[] };
  get_patient_recare: { args: { patientId: string }; result: PatientRecare[] };
  get_patient_treatment_progress: { args: { patientId: string }; result: TreatmentProgress[] };
  get_patients: { args: { page?: PageArg | null; after?: PatientCursor | null }; result: Patient[] | PatientPage };
  get_patients_by_ids: { args: { ids: string[] }; result: Patient[] };
  get_patients_with_odontograms: { args: Record<string, never>; result: string[] };
  get_patients_with_trendable_values: { args: { fieldKeys: string[] }; result: string[] };
  get_payments_by_invoice: { args: { invoiceId: string }; result: Payment[] };
  get_pending_assignments: { args: { staffId: string }; result: Appointment[] };
  get_pending_billing_for_patient: { args: { patientId: string }; result: PendingBillingRow[] };
  get_perio_exams: { args: { patientId: string }; result: PerioExam[] };
  get_perio_measurements: { args: { examId: string }; result: PerioMeasurement[] };
  get_planned_materials: { args: { appointmentId: string }; result: PlannedMaterialView[] };
  get_po_receipt_conflicts: { args: Record<string, never>; result: POReceiptConflict[] };
  get_practice_profile: { args: Record<string, never>; result: PracticeProfile };
  get_prescription_template: { args: { templateId: string }; result: PrescriptionTemplateDetail | null };
  get_prescription_template_capacity: { args: { templateId: string }; result: number };
  get_purchase_orders: { args: { page?: PageArg | null }; result: PurchaseOrder[] | OrderPage };
  get_recent_activity: { args: { limit?: number | null }; result: AuditLogEntry[] };
  get_record: { args: { id: string }; result: ClinicalRecord | null };
  get_records: { args: { templateId?: string | null; page?: PageArg | null; query?: string | null; limit?: number | null; types?: string[] | null }; result: ClinicalRecord[] | RecordPage };
  get_records_by_patient: { args: { patientId: string; page?: PageArg | null }; result: ClinicalRecord[] | RecordPage };
  get_reminder_worklist: { args: { windowDays: number }; result: ReminderWorklistEntry[] };
  get_report_summary: { args: { dateFrom?: string | null; dateTo?: string | null }; result: ReportSummary };
  get_revenue_stats: { args: Record<string, never>; result: RevenueStats };
  get_role: { args: { id: string }; result: Role };
  get_roles: { args: Record<string, never>; result: Role[] };
  get_service: { args: { id: string }; result: ServiceWithMaterials | null };
  get_service_capacity_overview: { args: Record<string, never>; result: ServiceCapacityEntry[] };
  get_service_categories: { args: Record<string, never>; result: ServiceCategory[] };
  get_service_category: { args: { id: string }; result: ServiceCategory | null };
  get_service_line_conflicts: { args: { appointmentId: string }; result: ServiceLineConflicts };
  get_service_material_conflicts: { args: { serviceId: string }; result: ServiceMaterialConflict[] };
  get_service_materials: { args: { serviceId: string }; result: ServiceMaterialView[] };
  get_services: { args: { query?: string | null; limit?: number | null }; result: Service[] };
  get_services_with_materials: { args: Record<string, never>; result: ServiceWithMaterials[] };
  get_staff_by_role: { args: { role: string }; result: StaffMember[] };
  get_staff_member: { args: { id: string }; result: StaffMember };
  get_staff_members: { args: { page?: PageArg | null }; result: StaffMember[] | StaffPage };
  get_startup_error: { args: Record<string, never>; result: unknown };
  get_startup_warning: { args: Record<string, never>; result: unknown };
  get_table_statistics: { args: Record<string, never>; result: unknown };
  get_template_capacity: { args: { templateId: string }; result: number };
  get_top_services: { args: { dateFrom?: string | null; dateTo?: string | null }; result: TopService[] };
  get_top_used_materials: { args: { limit: number; dateFrom: string; dateTo: string }; result: TopUsedMaterial[] };
  get_treatment_items: { args: { patientId: string }; result: DentalPlanItem[] };
  get_treatment_plan_template: { args: { templateId: string }; result: TreatmentPlanTemplateDetail | null };
  get_tryout_folder: { args: Record<string, never>; result: unknown };
  get_unread_notifications: { args: { userId: string }; result: Notification[] };
  get_upcoming_reservations: { args: { daysAhead: number }; result: UpcomingReservation[] };
  get_used_materials: { args: { appointmentId: string }; result: UsedMaterialView[] };
  get_users: { args: Record<string, never>; result: UserInfo[] };
  get_visit_completion_conflict: { args: { appointmentId: string }; result: VisitCompletionConflict | null };
  has_database_recovery: { args: Record<string, never>; result: boolean };
  has_sample_data: { args: Record<string, never>; result: boolean };
  import_backup: { args: { sourcePath: string }; result: BackupInfo };
  increment_sync_version: { args: { entityType: string; entityId: string }; result: unknown };
  integrity_check_active_db: { args: Record<string, never>; result: boolean };
  integrity_check_at_path: { args: { path: string }; result: boolean };
  is_setup_complete: { args: Record<string, never>; result: boolean };
  link_dental_condition_treatment: { args: { conditionId: string; treatmentItemId?: string | null }; result: DentalCondition };
  list_acquisition_images: { args: { folder: string; sinceMs?: number | null }; result: AcquisitionImage[] };
  list_appointment_history: { args: { patientId?: string | null; treatmentTemplateId?: string | null; prescriptionTemplateId?: string | null; dateFrom?: string | null; dateTo?: string | null; limit?: number | null }; result: PatientHistoryEntry[] };
  list_appointment_prescriptions: { args: { appointmentId: string }; result: AppointmentPrescription[] };
  list_appointment_treatment_plans: { args: { appointmentId: string }; result: AppointmentTreatmentPlan[] };
  list_backups: { args: Record<string, never>; result: BackupInfo[] };
  list_backups_at_path: { args: { path: string }; result: DestinationBackupInfo[] };
  list_dental_procedures: { args: Record<string, never>; result: DentalProcedure[] };
  list_member_specialties: { args: Record<string, never>; result: MemberSpecialty[] };
  list_operatories: { args: Record<string, never>; result: Operatory[] };
  list_patient_followups: { args: { patientId: string; includeCompleted?: boolean | null; page?: PageArg | null }; result: PatientFollowup[] };
  list_prescription_templates: { args: { includeInactive?: boolean | null }; result: PrescriptionTemplateDetail[] };
  list_record_templates: { args: { specialty?: string | null }; result: RecordTemplate[] };
  list_treatment_plan_templates: { args: { includeInactive?: boolean | null }; result: TreatmentPlanTemplateDetail[] };
  list_upcoming_followups: { args: { untilDate?: string | null; assignedToStaffId?: string | null; page?: PageArg | null }; result: PatientFollowup[] };
  load_app_logs: { args: Record<string, never>; result: AppLogEntry[] };
  load_remembered_session: { args: Record<string, never>; result: LoadedSession | null };
  local_sync_consume_invite: { args: { code: string; usedByDevice: string }; result: null };
  local_sync_create_invite: { args: { deviceId: string }; result: SyncInvitation };
  local_sync_device_management_role: { args: Record<string, never>; result: 'admin' | 'not_admin' | 'unknown' };
  local_sync_export_snapshot: { args: { deviceId: string; organizationId: string }; result: SnapshotMetadata };
  local_sync_get_local_ip: { args: Record<string, never>; result: string | null };
  local_sync_get_org_hash: { args: { organizationId: string }; result: string };
  local_sync_get_peers: { args: Record<string, never>; result: LanPeer[] };
  local_sync_get_pending_changes: { args: Record<string, never>; result: PendingChange[] };
  local_sync_get_pending_invites: { args: { deviceId: string }; result: SyncInvitation[] };
  local_sync_import_snapshot: { args: { snapshotPath: string }; result: SnapshotMetadata };
  local_sync_is_leader: { args: Record<string, never>; result: boolean };
  local_sync_join_with_invite: { args: { inviteCode: string }; result: null };
  local_sync_list_authorized_devices: { args: Record<string, never>; result: AuthorizedDevice[] };
  local_sync_report_idle: { args: { idle: boolean }; result: null };
  local_sync_request_full_sync: { args: { deviceId: string; entityTypes: string[] }; result: null };
  local_sync_revoke_device: { args: { deviceId: string }; result: number };
  local_sync_revoke_devices_for_user: { args: { userId: string }; result: number };
  local_sync_rotate_org_key: { args: { organizationId: string }; result: null };
  local_sync_send_change: { args: { input: SyncChangeInput; deviceId: string }; result: null };
  local_sync_start: { args: { deviceId: string; organizationId: string; deviceName?: string | null; userId?: string | null; userDisplayName?: string | null }; result: null };
  local_sync_status: { args: Record<string, never>; result: LocalSyncStatus };
  local_sync_stop: { args: Record<string, never>; result: null };
  local_sync_stuck_changes: { args: Record<string, never>; result: StuckChangesReport };
  local_sync_unrevoke_device: { args: { deviceId: string }; result: number };
  local_sync_validate_invite_local: { args: { code: string }; result: SyncInvitation | null };
  local_sync_validate_invite_server: { args: { code: string }; result: InviteValidation };
  mark_all_notifications_read: { args: { userId: string }; result: null };
  mark_changes_synced: { args: { changeIds: string[] }; result: unknown };
  mark_notification_read: { args: { id: string }; result: null };
  mark_reminded: { args: { kind: string; id: string }; result: null };
  open_log_dir: { args: Record<string, never>; result: null };
  optimize_database: { args: Record<string, never>; result: string };
  org_member_mirror_clear: { args: Record<string, never>; result: number };
  org_member_mirror_last_synced: { args: Record<string, never>; result: string | null };
  org_member_mirror_list: { args: Record<string, never>; result: OrgMemberMirrorRow[] };
  org_member_mirror_set: { args: Record<string, never>; result: number };
  org_name_clear_pending: { args: { orgId: string }; result: null };
  org_name_get_state: { args: { orgId: string }; result: OrgNameState };
  org_name_set_pending: { args: { orgId: string; shadowName: string; savedAt: string; attempts: number }; result: null };
  org_sync_failed_clear: { args: { userId: string; orgId: string }; result: number };
  org_sync_failed_notify: { args: { userId: string; orgId: string; forbidden: boolean; title: string; message: string }; result: boolean };
  qv_api_request: { args: { req: QvApiRequest }; result: unknown };
  read_picked_file: { args: { path: string }; result: PickedFile };
  receive_purchase_order: { args: { id: string }; result: POReceiveResult };
  reconcile_invoice_materials: { args: { invoiceId: string }; result: MaterialReconciliation };
  record_sync_change: { args: { input: RecordChangeInput }; result: unknown };
  recover_database_key: { args: { recoveryKey: string }; result: unknown };
  recover_database_key_with_account: { args: { email: string; password: string }; result: string };
  recover_database_key_with_session: { args: Record<string, never>; result: unknown };
  refresh_database_recovery: { args: { recoveryKey: string }; result: unknown };
  register: { args: { input: RegisterInput }; result: AuthResult };
  release_record_lock: { args: { tableName: string; recordId: string; userId: string }; result: unknown };
  remove_invoice_item: { args: { id: string; invoiceId: string }; result: null };
  remove_planned_material: { args: { id: string }; result: null };
  remove_service_from_appointment: { args: { appointmentServiceId: string }; result: ServiceLineRemoval };
  remove_service_material: { args: { id: string }; result: null };
  remove_used_material: { args: { id: string }; result: null };
  replace_used_materials: { args: { appointmentId: string; materials: ReplaceUsedMaterialLine[] }; result: ReplaceUsedMaterialsResult };
  reset_password: { args: { userId: string; newPassword: string }; result: boolean };
  respond_to_assignment: { args: { id: string; input: RespondAssignmentInput }; result: Appointment };
  restore_backup: { args: { filename: string; acknowledgeUnverified: boolean }; result: RestoreResult };
  restore_backup_from_path: { args: { path: string; acknowledgeUnverified: boolean }; result: RestoreResult };
  restore_database_backup: { args: { backupPath: string }; result: string };
  restore_patient: { args: { id: string }; result: boolean };
  run_backup_now: { args: Record<string, never>; result: BackupRunResult };
  run_integrity_check: { args: Record<string, never>; result: string };
  run_notification_scans: { args: { userId: string; language?: string | null }; result: NotificationScanResult };
  save_app_logs: { args: { entries: AppLogEntryInput[] }; result: null };
  save_branding: { args: { branding: Partial<Branding> }; result: null };
  save_dental_image_types: { args: { typesJson: string }; result: null };
  save_document_categories: { args: { categoriesJson: string }; result: null };
  save_document_to_path: { args: { id: string; path: string }; result: null };
  save_practice_profile: { args: { specialties?: string[] | null; toothNumbering?: string | null }; result: null };
  save_remembered_session: { args: { refreshToken: string; userJson: string }; result: null };
  save_tooth_numbering: { args: { numbering: string }; result: null };
  search_inventory_items: { args: { query: string; page?: PageArg | null }; result: InventoryItemView[] | ItemPage };
  search_patients: { args: { query: string; page?: PageArg | null; after?: PatientCursor | null; limit?: number | null }; result: Patient[] | PatientPage };
  set_active_actor: { args: { userId?: string | null }; result: unknown };
  set_appointment_operatory: { args: { appointmentId: string; operatoryId?: string | null }; result: null };
  set_backup_settings: { args: { input: BackupSettingsInput }; result: BackupSettings };
  set_dental_condition: { args: { input: SetDentalConditionInput }; result: DentalCondition };
  set_item_stock_at_location: { args: { input: SetStockInput }; result: ItemStockByLocation };
  set_member_license: { args: { userId: string; licenseNumber?: string | null }; result: null };
  set_member_specialty: { args: { userId: string; specialties: string[] }; result: null };
  set_perio_measurement: { args: { input: SetPerioMeasurementInput }; result: PerioMeasurement };
  sso_handoff_available: { args: Record<string, never>; result: boolean };
  store_dental_image: { args: { input: StoreDentalImageInput }; result: string };
  switch_organization_database: { args: { organizationId?: string | null }; result: string };
  trace_frontend: { args: { event: string; detail: string }; result: null };
  update_appointment: { args: { id: string; input: UpdateAppointmentInput }; result: Appointment };
  update_appointment_prescription: { args: { junctionId: string; input: UpdateAppointmentPrescriptionInput }; result: null };
  update_appointment_series: { args: { id: string; input: UpdateAppointmentInput; scope?: string | null }; result: AppointmentSeriesResult };
  update_appointment_treatment_plan: { args: { junctionId: string; input: UpdateAppointmentTreatmentPlanInput }; result: null };
  update_document: { args: { id: string; category?: string | null; description?: string | null }; result: Document };
  update_inventory_category: { args: { id: string; input: UpdateCategoryInput }; result: InventoryCategory };
  update_inventory_item: { args: { id: string; input: UpdateItemInput }; result: InventoryItem };
  update_inventory_location: { args: { id: string; input: UpdateLocationInput }; result: InventoryLocation };
  update_inventory_lot: { args: { id: string; input: UpdateLotInput }; result: InventoryLot };
  update_invoice: { args: { id: string; input: UpdateInvoiceInput }; result: Invoice };
  update_patient: { args: { id: string; input: UpdatePatientInput }; result: Patient };
  update_patient_followup: { args: { followupId: string; input: UpdatePatientFollowupInput }; result: null };
  update_prescription_template: { args: { templateId: string; input: UpdatePrescriptionTemplateInput }; result: PrescriptionTemplate };
  update_prescription_template_item: { args: { itemId: string; input: UpdatePrescriptionTemplateItemInput }; result: null };
  update_purchase_order: { args: { id: string; input: PurchaseOrderInput }; result: PurchaseOrder };
  update_record: { args: { id: string; input: UpdateRecordInput }; result: ClinicalRecord };
  update_role: { args: { id: string; input: UpdateRoleInput }; result: boolean };
  update_service: { args: { id: string; input: UpdateServiceInput }; result: Service };
  update_service_category: { args: { id: string; input: UpdateServiceCategoryInput }; result: ServiceCategory };
  update_service_material: { args: { id: string; input: UpdateServiceMaterialInput }; result: ServiceMaterial };
  update_staff_member: { args: { id: string; input: UpdateStaffInput }; result: StaffMember };
  update_template_material: { args: { materialId: string; input: UpdateTemplateMaterialInput }; result: null };
  update_template_milestone: { args: { milestoneId: string; input: UpdateTemplateMilestoneInput }; result: TemplateMilestone };
  update_treatment_item_status: { args: { id: string; status: string }; result: null };
  update_treatment_plan_template: { args: { templateId: string; input: UpdateTreatmentPlanTemplateInput }; result: TreatmentPlanTemplate };
  update_user: { args: { id: string; input: UpdateUserInput }; result: boolean };
  upload_document: { args: { input: UploadDocumentInput }; result: Document };
  upsert_dental_procedure: { args: { input: UpsertProcedureInput }; result: DentalProcedure };
  upsert_lab_case: { args: { input: UpsertLabCaseInput }; result: LabCase };
  upsert_operatory: { args: { input: UpsertOperatoryInput }; result: Operatory };
  upsert_recare: { args: { input: UpsertRecareInput }; result: PatientRecare };
  upsert_record_template: { args: { input: UpsertRecordTemplateInput }; result: RecordTemplate };
  verify_backup_at_path: { args: { path: string }; result: BackupVerification };
  void_inventory_movement: { args: { movementId: string }; result: VoidMovementResult };
  void_payment: { args: { paymentId: string }; result: VoidPaymentResult };
  write_text_file_to_path: { args: { path: string; contents: string }; result: null };
}

export type CommandName = keyof CommandMap;

/** Commands of the table that the program does not answer yet. */
export type PlannedCommandName =
  never;

/** The permission a restricted member needs for each command (null: none). */
export const COMMAND_PERMISSIONS: { readonly [K in CommandName | PlannedCommandName]: Permission | null } = {
  acquire_record_lock: null,
  add_invoice_item: 'billing:edit',
  add_payment: 'billing:create',
  add_planned_material: 'appointments:edit',
  add_prescription_template_item: 'prescriptions:create',
  add_service_material: 'billing:edit',
  add_service_to_appointment: 'appointments:edit',
  add_template_material: 'records:create',
  add_template_milestone: 'records:create',
  add_treatment_item: 'records:create',
  add_used_material: 'appointments:edit',
  adjust_stock: 'inventory:manage',
  apply_remote_org_name: null,
  assign_appointment: 'appointments:edit',
  attach_prescription_to_appointment: 'prescriptions:create',
  attach_treatment_plan_to_appointment: 'records:create',
  auth_me: null,
  auth_refresh: null,
  bill_treatment_items: 'billing:create',
  calculate_service_capacity: null,
  calendar_connect: 'settings:manage',
  calendar_disconnect: 'settings:manage',
  calendar_list_calendars: 'settings:manage',
  calendar_set_client_id: 'settings:manage',
  calendar_set_config: 'settings:manage',
  calendar_status: null,
  calendar_sync_now: 'settings:manage',
  cancel_appointment: 'appointments:edit',
  chat_add_room_members: null,
  chat_attach_upload: null,
  chat_attachment_data: null,
  chat_attachment_save_as: null,
  chat_attachment_save_for_open: null,
  chat_clear_draft: null,
  chat_create_group_room: null,
  chat_delete_message: null,
  chat_edit_message: null,
  chat_get_draft: null,
  chat_get_or_create_direct_room: null,
  chat_leave_room: null,
  chat_list_messages: null,
  chat_list_reactions: null,
  chat_list_rooms: null,
  chat_mark_read: null,
  chat_provision_device_identity: null,
  chat_search: null,
  chat_send_message: null,
  chat_set_draft: null,
  chat_toggle_reaction: null,
  chat_typing: null,
  check_appointment_conflicts: 'appointments:view',
  check_invoice_prefactura: 'billing:view',
  check_record_lock: null,
  cleanup_old_notifications: null,
  clear_app_logs: null,
  clear_planned_materials: 'appointments:edit',
  clear_remembered_session: null,
  clear_sample_data: 'settings:manage',
  complete_appointment: 'appointments:edit',
  complete_patient_followup: 'appointments:edit',
  complete_visit: 'appointments:edit',
  create_appointment: 'appointments:create',
  create_audit_log: null,
  create_backup: 'settings:manage',
  create_inventory_category: 'inventory:manage',
  create_inventory_item: 'inventory:manage',
  create_inventory_location: 'inventory:manage',
  create_inventory_lot: 'inventory:manage',
  create_invoice: 'billing:create',
  create_invoice_from_appointment: 'billing:create',
  create_notification: null,
  create_patient: 'patients:create',
  create_patient_followup: 'appointments:create',
  create_perio_exam: 'records:create',
  create_prescription_template: 'prescriptions:create',
  create_purchase_order: 'inventory:manage',
  create_record: 'records:create',
  create_recurring_appointments: 'appointments:create',
  create_role: 'users:manage',
  create_sample_data: 'settings:manage',
  create_service: 'billing:edit',
  create_service_category: 'billing:edit',
  create_staff_member: 'staff:manage',
  create_treatment_plan_template: 'records:create',
  crypto_bootstrap: null,
  crypto_bootstrap_status: null,
  crypto_consume_pending_envelopes: null,
  crypto_enroll_peers: null,
  crypto_get_device_public_key: null,
  crypto_publish_identity_key: null,
  crypto_restore_from_phrase: null,
  delete_appointment: 'appointments:delete',
  delete_backup: 'settings:manage',
  delete_dental_condition: 'records:delete',
  delete_dental_image: 'records:delete',
  delete_dental_procedure: 'billing:edit',
  delete_document: 'records:delete',
  delete_inventory_category: 'inventory:manage',
  delete_inventory_item: 'inventory:manage',
  delete_inventory_location: 'inventory:manage',
  delete_inventory_lot: 'inventory:manage',
  delete_invoice: 'billing:edit',
  delete_lab_case: 'records:delete',
  delete_operatory: 'settings:manage',
  delete_patient: 'patients:delete',
  delete_patient_followup: 'appointments:delete',
  delete_perio_exam: 'records:delete',
  delete_prescription_template: 'prescriptions:edit',
  delete_prescription_template_item: 'prescriptions:edit',
  delete_purchase_order: 'inventory:manage',
  delete_recare: 'appointments:delete',
  delete_record: 'records:delete',
  delete_record_template: 'settings:manage',
  delete_role: 'users:manage',
  delete_service: 'billing:edit',
  delete_service_category: 'billing:edit',
  delete_staff_member: 'staff:manage',
  delete_template_material: 'records:delete',
  delete_template_milestone: 'records:delete',
  delete_treatment_item: 'records:delete',
  delete_treatment_plan_template: 'records:delete',
  delete_user: 'users:manage',
  detach_prescription_from_appointment: 'prescriptions:edit',
  detach_treatment_plan_from_appointment: 'records:delete',
  device_key_holds: null,
  dismiss_all_notifications: null,
  dismiss_notification: null,
  dismiss_startup_warning: null,
  exchange_desktop_code: null,
  export_backup: 'settings:manage',
  export_invoice_prefactura: 'billing:view',
  finalize_invoice: 'billing:edit',
  find_database_backup: null,
  get_active_staff: null,
  get_active_treatment_plan_templates_count: 'records:view',
  get_all_patients: 'patients:view',
  get_all_roles: 'users:manage',
  get_appointment: 'appointments:view',
  get_appointment_materials_summary: 'appointments:view',
  get_appointment_operatory: 'appointments:view',
  get_appointment_services: 'appointments:view',
  get_appointments: 'appointments:view',
  get_appointments_by_date: 'appointments:view',
  get_appointments_by_patient: 'appointments:view',
  get_appointments_by_staff: 'appointments:view',
  get_appointments_by_status: 'appointments:view',
  get_archived_patients: 'patients:view',
  get_audit_logs: 'users:manage',
  get_audit_logs_by_entity: 'users:manage',
  get_audit_record_labels: 'users:manage',
  get_audit_stats: 'users:manage',
  get_backup_directory: 'settings:manage',
  get_backup_settings: 'settings:manage',
  get_branding: null,
  get_current_database_info: null,
  get_dashboard_stats: 'reports:view',
  get_database_health: 'settings:manage',
  get_database_info: 'settings:manage',
  get_deleted_patient_invoices: 'billing:view',
  get_dental_conditions: 'records:view',
  get_dental_image_original: 'records:view',
  get_dental_images: 'records:view',
  get_dental_report: 'reports:view',
  get_document: 'records:view',
  get_document_data: 'records:view',
  get_documents: 'records:view',
  get_documents_by_category: 'records:view',
  get_documents_by_patient: 'records:view',
  get_due_recare: 'appointments:view',
  get_entity_sync_version: null,
  get_expiring_lots: 'inventory:view',
  get_financial_trends: 'reports:view',
  get_inventory_by_category: 'inventory:view',
  get_inventory_categories: 'inventory:view',
  get_inventory_category: 'inventory:view',
  get_inventory_item: 'inventory:view',
  get_inventory_item_by_sku: 'inventory:view',
  get_inventory_items: 'inventory:view',
  get_inventory_locations: 'inventory:view',
  get_invoice: 'billing:view',
  get_invoices: 'billing:view',
  get_invoices_by_patient: 'billing:view',
  get_invoices_by_status: 'billing:view',
  get_item_lots: 'inventory:view',
  get_item_stock_by_location: 'inventory:view',
  get_item_transactions: 'inventory:view',
  get_lab_cases: 'records:view',
  get_log_dir: null,
  get_lot_exposures: 'inventory:view',
  get_low_stock_items: 'inventory:view',
  get_material_usage_traceability: 'reports:view',
  get_member_specialty: null,
  get_monthly_material_usage: 'reports:view',
  get_monthly_trends: 'reports:view',
  get_my_pending_assignments: 'appointments:view',
  get_my_permissions: null,
  get_notification_count: null,
  get_notification_history: null,
  get_notifications: null,
  get_patient: 'patients:view',
  get_patient_cost_analysis: 'reports:view',
  get_patient_history: 'records:view',
  get_patient_recare: 'appointments:view',
  get_patient_treatment_progress: 'records:view',
  get_patients: 'patients:view',
  get_patients_by_ids: 'patients:view',
  get_patients_with_odontograms: 'records:view',
  get_patients_with_trendable_values: 'records:view',
  get_payments_by_invoice: 'billing:view',
  get_pending_assignments: 'appointments:view',
  get_pending_billing_for_patient: 'billing:view',
  get_perio_exams: 'records:view',
  get_perio_measurements: 'records:view',
  get_planned_materials: 'appointments:view',
  get_po_receipt_conflicts: 'inventory:view',
  get_practice_profile: null,
  get_prescription_template: 'prescriptions:view',
  get_prescription_template_capacity: 'prescriptions:view',
  get_purchase_orders: 'inventory:view',
  get_recent_activity: 'users:manage',
  get_record: 'records:view',
  get_records: 'records:view',
  get_records_by_patient: 'records:view',
  get_reminder_worklist: 'appointments:view',
  get_report_summary: 'reports:view',
  get_revenue_stats: 'reports:view',
  get_role: null,
  get_roles: null,
  get_service: null,
  get_service_capacity_overview: 'reports:view',
  get_service_categories: null,
  get_service_category: null,
  get_service_line_conflicts: 'appointments:view',
  get_service_material_conflicts: null,
  get_service_materials: null,
  get_services: null,
  get_services_with_materials: null,
  get_staff_by_role: null,
  get_staff_member: null,
  get_staff_members: null,
  get_startup_error: null,
  get_startup_warning: null,
  get_table_statistics: 'settings:manage',
  get_template_capacity: 'records:view',
  get_top_services: 'reports:view',
  get_top_used_materials: 'reports:view',
  get_treatment_items: 'records:view',
  get_treatment_plan_template: 'records:view',
  get_tryout_folder: null,
  get_unread_notifications: null,
  get_upcoming_reservations: 'reports:view',
  get_used_materials: 'appointments:view',
  get_users: null,
  get_visit_completion_conflict: 'appointments:view',
  has_database_recovery: null,
  has_sample_data: null,
  import_backup: 'settings:manage',
  increment_sync_version: null,
  integrity_check_active_db: 'settings:manage',
  integrity_check_at_path: 'settings:manage',
  is_setup_complete: null,
  link_dental_condition_treatment: 'records:edit',
  list_acquisition_images: null,
  list_appointment_history: 'appointments:view',
  list_appointment_prescriptions: 'prescriptions:view',
  list_appointment_treatment_plans: 'records:view',
  list_backups: 'settings:manage',
  list_backups_at_path: 'settings:manage',
  list_dental_procedures: null,
  list_member_specialties: null,
  list_operatories: null,
  list_patient_followups: 'appointments:view',
  list_prescription_templates: 'prescriptions:view',
  list_record_templates: null,
  list_treatment_plan_templates: 'records:view',
  list_upcoming_followups: 'appointments:view',
  load_app_logs: null,
  load_remembered_session: null,
  local_sync_consume_invite: null,
  local_sync_create_invite: 'settings:manage',
  local_sync_device_management_role: null,
  local_sync_export_snapshot: 'settings:manage',
  local_sync_get_local_ip: null,
  local_sync_get_org_hash: null,
  local_sync_get_peers: null,
  local_sync_get_pending_changes: null,
  local_sync_get_pending_invites: 'settings:manage',
  local_sync_import_snapshot: 'settings:manage',
  local_sync_is_leader: null,
  local_sync_join_with_invite: null,
  local_sync_list_authorized_devices: 'settings:manage',
  local_sync_report_idle: null,
  local_sync_request_full_sync: null,
  local_sync_revoke_device: 'settings:manage',
  local_sync_revoke_devices_for_user: 'users:manage',
  local_sync_rotate_org_key: 'settings:manage',
  local_sync_send_change: null,
  local_sync_start: null,
  local_sync_status: null,
  local_sync_stop: null,
  local_sync_stuck_changes: null,
  local_sync_unrevoke_device: 'settings:manage',
  local_sync_validate_invite_local: null,
  local_sync_validate_invite_server: null,
  mark_all_notifications_read: null,
  mark_changes_synced: null,
  mark_notification_read: null,
  mark_reminded: 'appointments:edit',
  open_log_dir: null,
  optimize_database: 'settings:manage',
  org_member_mirror_clear: null,
  org_member_mirror_last_synced: null,
  org_member_mirror_list: null,
  org_member_mirror_set: null,
  org_name_clear_pending: null,
  org_name_get_state: null,
  org_name_set_pending: null,
  org_sync_failed_clear: null,
  org_sync_failed_notify: null,
  qv_api_request: null,
  read_picked_file: null,
  receive_purchase_order: 'inventory:manage',
  reconcile_invoice_materials: 'billing:edit',
  record_sync_change: null,
  recover_database_key: null,
  recover_database_key_with_account: null,
  recover_database_key_with_session: null,
  refresh_database_recovery: null,
  register: null,
  release_record_lock: null,
  remove_invoice_item: 'billing:edit',
  remove_planned_material: 'appointments:edit',
  remove_service_from_appointment: 'appointments:edit',
  remove_service_material: 'billing:edit',
  remove_used_material: 'appointments:edit',
  replace_used_materials: 'appointments:edit',
  reset_password: 'users:manage',
  respond_to_assignment: 'appointments:edit',
  restore_backup: 'settings:manage',
  restore_backup_from_path: 'settings:manage',
  restore_database_backup: null,
  restore_patient: 'patients:edit',
  run_backup_now: 'settings:manage',
  run_integrity_check: 'settings:manage',
  run_notification_scans: null,
  save_app_logs: null,
  save_branding: 'settings:manage',
  save_dental_image_types: 'settings:manage',
  save_document_categories: 'settings:manage',
  save_document_to_path: 'records:view',
  save_practice_profile: 'settings:manage',
  save_remembered_session: null,
  save_tooth_numbering: 'settings:manage',
  search_inventory_items: 'inventory:view',
  search_patients: 'patients:view',
  set_active_actor: null,
  set_appointment_operatory: 'appointments:edit',
  set_backup_settings: 'settings:manage',
  set_dental_condition: 'records:create',
  set_item_stock_at_location: 'inventory:manage',
  set_member_license: null,
  set_member_specialty: null,
  set_perio_measurement: 'records:edit',
  sso_handoff_available: null,
  store_dental_image: 'records:create',
  switch_organization_database: null,
  trace_frontend: null,
  update_appointment: 'appointments:edit',
  update_appointment_prescription: 'prescriptions:edit',
  update_appointment_series: 'appointments:edit',
  update_appointment_treatment_plan: 'records:edit',
  update_document: 'records:edit',
  update_inventory_category: 'inventory:manage',
  update_inventory_item: 'inventory:manage',
  update_inventory_location: 'inventory:manage',
  update_inventory_lot: 'inventory:manage',
  update_invoice: 'billing:edit',
  update_patient: 'patients:edit',
  update_patient_followup: 'appointments:edit',
  update_prescription_template: 'prescriptions:edit',
  update_prescription_template_item: 'prescriptions:edit',
  update_purchase_order: 'inventory:manage',
  update_record: 'records:edit',
  update_role: 'users:manage',
  update_service: 'billing:edit',
  update_service_category: 'billing:edit',
  update_service_material: 'billing:edit',
  update_staff_member: 'staff:manage',
  update_template_material: 'records:edit',
  update_template_milestone: 'records:edit',
  update_treatment_item_status: 'records:edit',
  update_treatment_plan_template: 'records:edit',
  update_user: 'users:manage',
  upload_document: 'records:create',
  upsert_dental_procedure: 'billing:edit',
  upsert_lab_case: 'records:edit',
  upsert_operatory: 'settings:manage',
  upsert_recare: 'appointments:edit',
  upsert_record_template: 'settings:manage',
  verify_backup_at_path: 'settings:manage',
  void_inventory_movement: 'inventory:manage',
  void_payment: 'billing:edit',
  write_text_file_to_path: null,
};

export interface AcquisitionImage {
  path: string;
  file_name: string;
  modified_ms: number;
  size_bytes: number;
}

export interface ActionCount {
  action: string;
  count: number;
}

export interface AddPaymentInput {
  invoice_id: string;
  amount: number;
  payment_method: string;
  payment_date?: string | null;
  reference_number?: string | null;
  notes?: string | null;
  idempotency_key?: string | null;
}

export interface AddPlannedMaterialInput {
  appointment_id: string;
  item_id: string;
  quantity_planned: number;
  notes?: string | null;
}

export interface AddServiceMaterialInput {
  service_id: string;
  item_id: string;
  quantity_needed: number;
  notes?: string | null;
}

export interface AddServiceToAppointmentInput {
  appointment_id: string;
  service_id: string;
  service_fee: number;
  added_by?: string | null;
}

export interface AddTemplateMaterialInput {
  template_id: string;
  inventory_item_id: string;
  planned_quantity: number;
  notes?: string | null;
}

export interface AddTreatmentItemInput {
  patient_id: string;
  procedure_id?: string | null;
  tooth_fdi?: number | null;
  surface?: string | null;
  cost?: number | null;
  sequence?: number | null;
  note?: string | null;
}

export interface AddUsedMaterialInput {
  appointment_id: string;
  item_id?: string | null;
  quantity_used: number;
  unit_cost?: number | null;
  is_other_expense?: boolean | null;
  other_expense_description?: string | null;
  notes?: string | null;
}

export interface AdjustStockInput {
  item_id: string;
  quantity: number;
  transaction_type: string;
  notes?: string | null;
}

export interface AdmissionRefusal {
  deviceId: string;
  reason: string;
  refusedAt: string;
}

export interface AppLogEntry {
  timestamp: string;
  level: string;
  message: string;
  data?: unknown;
}

export interface AppLogEntryInput {
  timestamp: string;
  level: string;
  message: string;
  data?: unknown | null;
}

export interface Appointment {
  id: string;
  patient_id: string;
  date: string;
  start_time: string;
  end_time: string;
  status: string | null;
  appointment_type: string | null;
  service_id: string | null;
  service_fee: number | null;
  notes: string | null;
  cancellation_reason: string | null;
  staff_id: string | null;
  assignment_status: string | null;
  assigned_by: string | null;
  assigned_at: string | null;
  created_at: string;
  updated_at: string;
  recurrence_pattern: string | null;
  recurrence_parent_id: string | null;
  reminder_minutes_before: number | null;
}

export interface AppointmentMatch {
  appointment: Appointment;
  patient_name: string | null;
}

export interface AppointmentMaterialPlanned {
  id: string;
  appointment_id: string;
  item_id: string;
  quantity_planned: number;
  notes: string | null;
  created_at: string;
}

export interface AppointmentMaterialUsed {
  id: string;
  appointment_id: string;
  item_id: string | null;
  quantity_used: number;
  unit_cost: number;
  is_other_expense: number | null;
  other_expense_description: string | null;
  notes: string | null;
  created_at: string;
  completion_id: string | null;
}

export interface AppointmentMaterialsSummary {
  appointment_id: string;
  planned_materials: PlannedMaterialView[];
  used_materials: UsedMaterialView[];
  total_planned_cost: number;
  total_used_cost: number;
  variance: number;
}

export interface AppointmentPage {
  appointments: Appointment[];
  total: number;
}

export interface AppointmentPrescription {
  id: string;
  appointment_id: string;
  template_id: string;
  template_name: string;
  dosage_override: string | null;
  frequency_override: string | null;
  duration_override: string | null;
  dispensed_quantity: number | null;
  clinician_notes: string | null;
  issued_at: string;
  created_at: string;
  updated_at: string;
  item_count: number;
}

export interface AppointmentSeriesResult {
  parent_id: string;
  created_count: number;
  appointments: Appointment[];
}

export interface AppointmentService {
  id: string;
  appointment_id: string;
  service_id: string;
  service_name: string;
  service_fee: number;
  order_index: number;
  added_at: string;
  added_by: string | null;
}

export interface AppointmentTreatmentPlan {
  id: string;
  appointment_id: string;
  template_id: string;
  template_name: string;
  session_number: number;
  expected_sessions: number;
  is_final_session: number;
  clinician_notes: string | null;
  created_at: string;
  updated_at: string;
}

export interface AssignAppointmentInput {
  staff_id: string;
  language?: string | null;
}

export interface AttachPrescriptionInput {
  appointment_id: string;
  template_id: string;
  dosage_override?: string | null;
  frequency_override?: string | null;
  duration_override?: string | null;
  dispensed_quantity?: number | null;
  clinician_notes?: string | null;
}

export interface AttachTreatmentPlanInput {
  appointment_id: string;
  template_id: string;
  session_number?: number | null;
  is_final_session?: boolean | null;
  clinician_notes?: string | null;
}

export interface AttachmentMeta {
  attachmentId: string;
  fileName: string;
  mime: string;
  byteSize: number;
  sha256: string;
  durationMs?: number | null;
}

export interface AuditLogEntry {
  id: string;
  user_id: string | null;
  actor_account_id: string | null;
  action: string;
  entity_type: string;
  entity_id: string | null;
  old_values: string | null;
  new_values: string | null;
  ip_address: string | null;
  user_agent: string | null;
  created_at: string;
  username: string | null;
}

export interface AuditLogFilter {
  user_id?: string | null;
  action?: string | null;
  entity_type?: string | null;
  entity_id?: string | null;
  start_date?: string | null;
  end_date?: string | null;
  limit?: number | null;
  offset?: number | null;
}

export interface AuditStats {
  actions_breakdown: ActionCount[];
  entity_breakdown: EntityCount[];
  today_entries: number;
  total_entries: number;
}

export interface AuthResult {
  user: DesktopUser;
  accessToken: string;
  refreshToken: string;
}

export interface AuthorizedDevice {
  device_id: string;
  used_at: string | null;
  revoked_at: string | null;
}

export interface BackupInfo {
  filename: string;
  created_at: string;
  size_bytes: number;
  size_formatted: string;
}

export interface BackupResult {
  success: boolean;
  filename: string;
  path: string;
  size_bytes: number;
}

export interface BackupRunResult {
  success: boolean;
  filename: string;
  path: string;
  size_bytes: number;
  sha256: string;
  manifest_path: string;
  pruned: number;
  ran_at: string;
}

export interface BackupSettings {
  enabled: boolean;
  destination_path: string;
  schedule_kind: string;
  schedule_hour: number;
  schedule_minute: number;
  schedule_day_of_week: number | null;
  schedule_day_of_month: number | null;
  retention_count: number;
  last_backup_at: string | null;
  last_attempt_at: string | null;
  last_backup_path: string | null;
  last_backup_size_bytes: number | null;
  last_backup_result: string | null;
  last_backup_error: string | null;
  updated_at: string;
}

export interface BackupSettingsInput {
  enabled: boolean;
  destination_path: string;
  schedule_kind: string;
  schedule_hour: number;
  schedule_minute: number;
  schedule_day_of_week?: number | null;
  schedule_day_of_month?: number | null;
  retention_count: number;
}

export interface BackupVerification {
  filename: string;
  expected_sha256: string | null;
  actual_sha256: string;
  matches: boolean;
  manifest_found: boolean;
}

export interface BillTreatmentItemsInput {
  patient_id: string;
  item_ids: string[];
  due_date?: string | null;
  tax_rate?: number | null;
  tax_base?: string | null;
  tax_rounding?: string | null;
  currency?: string | null;
  notes?: string | null;
}

export interface Branding {
  practice_name: string;
  tagline: string | null;
  logo_path: string | null;
  primary_color: string;
  secondary_color: string | null;
  accent_color: string | null;
  contact_email: string | null;
  contact_phone: string | null;
  address: string | null;
  city: string | null;
  state: string | null;
  postal_code: string | null;
  country: string | null;
  phone: string | null;
  email: string | null;
  website: string | null;
  tax_id: string | null;
  invoice_footer: string | null;
  default_tax_rate: number | null;
  default_tax_name: string | null;
  default_patient_id_type: string | null;
  default_currency: string | null;
  card_colors: CardColors;
  text_color_mode: string | null;
  text_color: string | null;
  tax_base: string | null;
  tax_rounding: string | null;
  regimen_fiscal: string | null;
  fiscal_name: string | null;
  acquisition_folder: string | null;
  invoice_thank_you: string | null;
}

export interface CalendarConfigInput {
  calendar_id?: string | null;
  calendar_name?: string | null;
  detail_level?: string | null;
  tz?: string | null;
}

export interface CalendarConnectResult {
  username: string;
  provider: string;
}

export interface CalendarListItem {
  id: string;
  name: string;
  is_default: boolean;
}

export interface CalendarProviderSetup {
  provider: string;
  stored_client_id: string;
  configured: boolean;
  connected: boolean;
}

export interface CalendarStatus {
  connected: boolean;
  enabled: boolean;
  provider: string;
  available_providers: string[];
  provider_setup: CalendarProviderSetup[];
  calendar_id: string | null;
  calendar_name: string | null;
  detail_level: string;
  tz: string;
  pending_count: number;
  error_count: number;
  needs_reconnect: boolean;
  drain_status: string | null;
  last_error: string | null;
  language: string | null;
}

export interface CalendarSyncReport {
  created: number;
  updated: number;
  deleted: number;
  errors: number;
  deferred: number;
  unlinked: number;
}

export interface CardColors {
  patients: string;
  today: string;
  week: string;
  completed: string;
  revenue: string;
  profit: string;
}

export interface ChatAttachmentUpload {
  attachmentId: string;
  sha256: string;
  byteSize: number;
}

export interface ChatMessageView {
  id: string;
  room_id: string;
  sender_user_id: string;
  kind: string;
  body: string | null;
  sent_at: string;
  attachment_id: string | null;
  file_name: string | null;
  mime: string | null;
  byte_size: number | null;
  sha256: string | null;
  duration_ms: number | null;
  key_epoch: number;
  edited_at: string | null;
  body_unavailable: boolean;
  is_deleted: boolean;
  attachment_removed: boolean;
}

export interface ChatReactionView {
  id: string;
  message_id: string;
  user_id: string;
  emoji: string;
}

export interface ChatRoomSummary {
  room: ChatRoomView;
  last_message: ChatMessageView | null;
  unread: number;
  unreached_member_ids: string[];
}

export interface ChatRoomView {
  id: string;
  kind: string;
  title: string | null;
  created_by: string | null;
  member_ids: string[];
}

export interface ChatSearchHit {
  message_id: string;
  room_id: string;
  room_title: string | null;
  sender_user_id: string;
  sent_at: string;
  snippet: string;
}

export interface ClinicalRecord {
  id: string;
  patient_id: string;
  appointment_id: string | null;
  record_type: string;
  title: string;
  content: string;
  template_id: string | null;
  field_values: string | null;
  created_at: string;
  updated_at: string;
}

export interface CompletePatientFollowupInput {
  completed_by_staff_id?: string | null;
  outcome?: string | null;
}

export interface CompleteVisitExpense {
  description: string;
  amount: number;
  notes?: string | null;
}

export interface CompleteVisitInput {
  appointment_id: string;
  materials?: CompleteVisitMaterial[] | null;
  other_expenses?: CompleteVisitExpense[] | null;
  invoice?: CompleteVisitInvoiceRequest | null;
}

export interface CompleteVisitInvoiceRequest {
  tax_base?: string | null;
  tax_rate?: number | null;
  currency?: string | null;
  tax_rounding?: string | null;
}

export interface CompleteVisitMaterial {
  item_id: string;
  quantity_used: number;
  unit_cost?: number | null;
  notes?: string | null;
}

export interface CompleteVisitResult {
  appointment: Appointment;
  materials_recorded: number;
  expenses_recorded: number;
  unattributed: UnattributedUsage[];
  invoice: Invoice | null;
  invoice_error: string | null;
}

export interface CreateAppointmentInput {
  patient_id: string;
  date: string;
  start_time: string;
  end_time: string;
  appointment_type?: string | null;
  service_id?: string | null;
  service_fee?: number | null;
  notes?: string | null;
  staff_id?: string | null;
  assigned_by?: string | null;
  treatment_plan_template_id?: string | null;
  recurrence_pattern?: string | null;
  recurrence_end_date?: string | null;
  recurrence_count?: number | null;
  reminder_minutes_before?: number | null;
}

export interface CreateAuditLogInput {
  user_id?: string | null;
  action: string;
  entity_type: string;
  entity_id?: string | null;
  old_values?: unknown | null;
  new_values?: unknown | null;
}

export interface CreateCategoryInput {
  name: string;
  description?: string | null;
  color?: string | null;
  image_url?: string | null;
}

export interface CreateInvoiceInput {
  patient_id: string;
  appointment_id?: string | null;
  issue_date?: string | null;
  due_date?: string | null;
  tax_rate?: number | null;
  tax_base?: string | null;
  tax_rounding?: string | null;
  currency?: string | null;
  discount_amount?: number | null;
  notes?: string | null;
  items: CreateInvoiceItemInput[];
}

export interface CreateInvoiceItemInput {
  description: string;
  quantity: number;
  unit_price: number;
  item_type?: string | null;
  reference_id?: string | null;
}

export interface CreateItemInput {
  category_id?: string | null;
  name: string;
  description?: string | null;
  sku?: string | null;
  unit?: string | null;
  quantity_in_stock?: number | null;
  min_stock_alert?: number | null;
  cost_per_unit?: number | null;
  supplier?: string | null;
  image_url?: string | null;
}

export interface CreateLocationInput {
  name: string;
  kind?: string | null;
  parent_id?: string | null;
  color?: string | null;
  image_url?: string | null;
}

export interface CreateLotInput {
  item_id: string;
  location_id?: string | null;
  lot_number: string;
  expiry_date?: string | null;
  quantity?: number | null;
  note?: string | null;
}

export interface CreateNotificationInput {
  user_id: string;
  notification_type: string;
  title: string;
  message: string;
  entity_type?: string | null;
  entity_id?: string | null;
  action_url?: string | null;
  expires_at?: string | null;
  priority?: string | null;
  metadata?: string | null;
}

export interface CreatePatientFollowupInput {
  patient_id: string;
  appointment_id?: string | null;
  treatment_template_id?: string | null;
  reason: string;
  notes?: string | null;
  channel?: string | null;
  due_at: string;
  assigned_to_staff_id?: string | null;
}

export interface CreatePatientInput {
  first_name: string;
  last_name: string;
  email?: string | null;
  phone?: string | null;
  date_of_birth?: string | null;
  gender?: string | null;
  address?: string | null;
  city?: string | null;
  postal_code?: string | null;
  country?: string | null;
  id_type?: string | null;
  id_number?: string | null;
  identifiers?: string | null;
  fiscal_rfc?: string | null;
  fiscal_name?: string | null;
  fiscal_postal_code?: string | null;
  fiscal_regimen?: string | null;
  fiscal_uso_cfdi?: string | null;
  blood_type?: string | null;
  allergies?: string | null;
  emergency_contact_name?: string | null;
  emergency_contact_phone?: string | null;
  insurance_provider?: string | null;
  insurance_number?: string | null;
  notes?: string | null;
}

export interface CreatePrescriptionTemplateInput {
  name: string;
  description?: string | null;
  diagnosis?: string | null;
  notes?: string | null;
  created_by?: string | null;
}

export interface CreatePrescriptionTemplateItemInput {
  template_id: string;
  inventory_item_id?: string | null;
  medication_name: string;
  dosage: string;
  frequency: string;
  duration?: string | null;
  quantity_per_dispense?: number | null;
  instructions?: string | null;
  refills_allowed?: number | null;
  order_index?: number | null;
}

export interface CreateRecordInput {
  patient_id: string;
  appointment_id?: string | null;
  record_type: string;
  title: string;
  content: string;
  template_id?: string | null;
  field_values?: string | null;
}

export interface CreateRoleInput {
  name: string;
  description?: string | null;
  permissions: string[];
  color?: string | null;
}

export interface CreateServiceCategoryInput {
  name: string;
  description?: string | null;
  color?: string | null;
}

export interface CreateServiceInput {
  name: string;
  description?: string | null;
  category?: string | null;
  default_duration?: number | null;
  base_price?: number | null;
}

export interface CreateStaffInput {
  first_name: string;
  last_name: string;
  email?: string | null;
  phone?: string | null;
  role?: string | null;
  specialty?: string | null;
  license_number?: string | null;
  hire_date?: string | null;
  hourly_rate?: number | null;
  notes?: string | null;
}

export interface CreateTemplateMilestoneInput {
  template_id: string;
  title: string;
  description?: string | null;
  day_offset?: number | null;
  order_index?: number | null;
}

export interface CreateTreatmentPlanTemplateInput {
  name: string;
  description?: string | null;
  diagnosis?: string | null;
  expected_sessions?: number | null;
  estimated_duration_days?: number | null;
  color?: string | null;
  notes?: string | null;
  created_by?: string | null;
}

export interface CreatedAuditEntry {
  id: string;
  user_id: string | null;
  actor_account_id: string | null;
  action: string;
  entity_type: string;
  entity_id: string | null;
  old_values: string | null;
  new_values: string | null;
  ip_address: string | null;
  user_agent: string | null;
  created_at: string;
}

export interface CurrencyAmount {
  currency: string | null;
  amount: number;
}

export interface CurrencySummary {
  currency: string | null;
  billed: number;
  collected: number;
  outstanding: number;
  credit: number;
}

export interface DashboardStats {
  total_patients: number;
  active_patients: number;
  todays_appointments: number;
  weeks_appointments: number;
  completed_this_month: number;
  cancelled_this_month: number;
}

export interface DeleteOutcome {
  deactivated: boolean;
}

export interface DentalCondition {
  id: string;
  patient_id: string;
  tooth_fdi: number;
  surface: string | null;
  condition_code: string;
  status: string;
  appointment_id: string | null;
  detected_at: string;
  resolved_at: string | null;
  note: string | null;
  indication: string | null;
  treatment_item_id: string | null;
}

export interface DentalImage {
  id: string;
  patient_id: string;
  appointment_id: string | null;
  tooth_fdi_list: string | null;
  image_type: string;
  is_diagnostic: number;
  captured_at: string;
  width: number | null;
  height: number | null;
  mime_type: string | null;
  byte_size: number | null;
  sha256: string | null;
  attachment_id: string | null;
  note: string | null;
  thumbnail_b64: string | null;
}

export interface DentalPlanItem {
  id: string;
  patient_id: string;
  procedure_id: string | null;
  tooth_fdi: number | null;
  surface: string | null;
  status: string;
  sequence: number | null;
  cost: number | null;
  appointment_id: string | null;
  invoice_item_id: string | null;
  note: string | null;
  procedure_name: string | null;
  procedure_retired: boolean | null;
}

export interface DentalProcedure {
  id: string;
  code: string | null;
  name: string;
  category: string | null;
  default_cost: number | null;
  default_duration_min: number | null;
  is_active: number;
  sort_order: number;
}

export interface DentalReport {
  planned_count: number;
  approved_count: number;
  completed_count: number;
  cancelled_count: number;
  planned_value: number;
  approved_value: number;
  completed_value: number;
  acceptance_rate: number;
  billed_totals: CurrencyAmount[];
}

export interface DentalTreatmentItem {
  id: string;
  patient_id: string;
  procedure_id: string | null;
  tooth_fdi: number | null;
  surface: string | null;
  status: string;
  sequence: number | null;
  cost: number | null;
  appointment_id: string | null;
  invoice_item_id: string | null;
  note: string | null;
}

export interface DesktopUser {
  id: string;
  email: string;
  firstName: string | null;
  lastName: string | null;
  systemRole: string | null;
  preferredLanguage: string | null;
}

export interface DestinationBackupInfo {
  filename: string;
  path: string;
  created_at: string;
  size_bytes: number;
  size_formatted: string;
  has_manifest: boolean;
}

export interface Document {
  id: string;
  patient_id: string | null;
  record_id: string | null;
  appointment_id: string | null;
  filename: string;
  original_filename: string;
  file_type: string;
  file_size: number;
  mime_type: string | null;
  category: string | null;
  description: string | null;
  uploaded_at: string;
  attachment_id: string | null;
  sha256: string | null;
}

export interface DocumentPage {
  documents: Document[];
  total: number;
}

export interface EntityCount {
  count: number;
  entity: string;
}

export interface ExpiringLot {
  id: string;
  item_id: string;
  item_name: string;
  lot_number: string;
  expiry_date: string | null;
  quantity: number;
  location_name: string | null;
}

export interface ExpiringPage {
  lots: ExpiringLot[];
  total: number;
}

export interface ExposurePage {
  exposures: LotExposure[];
  has_more: boolean;
}

export interface FinancialMonth {
  month: string;
  revenue_by_currency: CurrencyAmount[];
  cost: number;
}

export interface FinancialTrends {
  monthly_series: FinancialMonth[];
  current_month_appointments: number;
  last_month_appointments: number;
  appointment_growth_rate: number;
  appointment_trend: string;
  new_patients_this_month: number;
  new_patients_last_month: number;
  patient_growth_rate: number;
  projected_next_month_appointments: number;
  avg_monthly_appointments_6mo: number;
  completion_rate_current: number;
  completion_rate_avg_6mo: number;
}

export interface HandshakeRefusal {
  reason: string;
  clock_ahead_by: number | null;
}

export interface HistoryInvoice {
  id: string;
  invoice_number: string;
  status: string;
  total_amount: number;
  balance_due: number;
  issued_at: string | null;
  currency: string | null;
}

export interface HistoryMaterial {
  id: string;
  item_id: string;
  item_name: string;
  item_unit: string;
  quantity_used: number;
}

export interface HistoryPrescription {
  id: string;
  template_id: string;
  template_name: string;
  dosage_override: string | null;
  frequency_override: string | null;
  duration_override: string | null;
  dispensed_quantity: number | null;
  clinician_notes: string | null;
  issued_at: string;
}

export interface HistoryRecord {
  id: string;
  record_type: string;
  title: string;
  content: string;
  created_at: string;
}

export interface HistoryService {
  id: string;
  service_id: string;
  service_name: string;
  quantity: number;
  price_at_time: number;
}

export interface HistoryTreatmentPlan {
  id: string;
  template_id: string;
  template_name: string;
  session_number: number;
  expected_sessions: number;
  is_final_session: number;
  clinician_notes: string | null;
}

export interface InventoryCategory {
  id: string;
  name: string;
  description: string | null;
  color: string | null;
  image_url: string | null;
  is_active: number | null;
  created_at: string;
  updated_at: string;
}

export interface InventoryItem {
  id: string;
  category_id: string | null;
  name: string;
  description: string | null;
  sku: string | null;
  unit: string | null;
  quantity_in_stock: number | null;
  reserved_quantity: number;
  min_stock_alert: number | null;
  cost_per_unit: number | null;
  supplier: string | null;
  image_url: string | null;
  is_active: number | null;
  created_at: string;
  updated_at: string;
}

export interface InventoryItemView {
  id: string;
  category_id: string | null;
  category_name: string | null;
  category_color: string | null;
  name: string;
  description: string | null;
  sku: string | null;
  unit: string;
  quantity_in_stock: number;
  reserved_quantity: number | null;
  min_stock_alert: number | null;
  cost_per_unit: number;
  supplier: string | null;
  image_url: string | null;
  is_active: number | null;
  stock_status: string;
  created_at: string;
  updated_at: string;
}

export interface InventoryLocation {
  id: string;
  name: string;
  kind: string | null;
  parent_id: string | null;
  color: string | null;
  image_url: string | null;
  is_active: number | null;
  created_at: string;
  updated_at: string;
}

export interface InventoryLot {
  id: string;
  item_id: string;
  location_id: string | null;
  lot_number: string;
  expiry_date: string | null;
  quantity: number | null;
  note: string | null;
  created_at: string;
  updated_at: string;
}

export interface InventoryMovementView {
  id: string;
  item_id: string;
  transaction_type: string;
  quantity: number;
  notes: string | null;
  created_at: string;
  lot_number: string | null;
  reference_type: string | null;
}

export interface InviteValidation {
  valid: boolean;
  organization_id: string | null;
  organization_name: string | null;
  online_devices: string[];
  error: string | null;
}

export interface Invoice {
  id: string;
  invoice_number: string;
  patient_id: string;
  appointment_id: string | null;
  status: string;
  issue_date: string;
  due_date: string | null;
  subtotal: number;
  tax_rate: number | null;
  tax_amount: number | null;
  discount_amount: number | null;
  total: number;
  amount_paid: number | null;
  notes: string | null;
  tax_base: string | null;
  currency: string | null;
  tax_rounding: string | null;
  created_at: string;
  updated_at: string;
}

export interface InvoiceCursor {
  created_at: string;
  id: string;
}

export interface InvoiceDetail {
  invoice: Invoice;
  patient_name: string;
  items: InvoiceItem[];
  payments: Payment[];
  balance_due: number;
  materials_diverged: boolean;
  collected: number;
  held_cash: number;
}

export interface InvoiceItem {
  id: string;
  invoice_id: string;
  description: string;
  quantity: number;
  unit_price: number;
  total: number;
  item_type: string | null;
  reference_id: string | null;
  created_at: string;
}

export interface InvoicePage {
  invoices: LedgerRow[];
  total: number;
  summary: LedgerSummary;
}

export interface InvoiceStatusGroup {
  status: string;
  count: number;
  totals: CurrencyAmount[];
}

export interface ItemPage {
  items: InventoryItemView[];
  total: number;
}

export interface ItemStockByLocation {
  item_id: string;
  total: number;
  assigned: number;
  unassigned: number;
  over_assigned: boolean;
  by_location: LocationStockView[];
}

export interface KeyCount {
  key: string;
  count: number;
}

export interface LabCase {
  id: string;
  patient_id: string;
  appointment_id: string | null;
  case_type: string;
  lab_vendor: string | null;
  sent_at: string | null;
  due_at: string | null;
  received_at: string | null;
  status: string;
  cost: number | null;
  note: string | null;
}

export interface LanPeer {
  device_id: string;
  ip_address: string;
  ws_port: number;
  org_hash: string;
  last_seen: string;
  is_leader: boolean;
  device_name: string | null;
  user_id: string | null;
  user_display_name: string | null;
  authority: number;
  authority_proof: string;
  is_away: boolean;
}

export interface LedgerRow {
  invoice: Invoice;
  patient_name: string;
  balance_due: number;
  collected: number;
  held_cash: number;
}

export interface LedgerSummary {
  invoices: number;
  drafts: number;
  pending: number;
  paid: number;
  currencies: CurrencySummary[];
}

export interface LoadedSession {
  refresh_token: string;
  user_json: string;
}

export interface LocalSyncStatus {
  mode: string;
  status: string;
  is_leader: boolean;
  peer_count: number;
  leader_device_id: string | null;
  device_id: string;
  last_error: string | null;
  last_error_kind: string | null;
  admission_refusals: AdmissionRefusal[];
  removal_refusals: RemovalRefusal[];
  refusal: HandshakeRefusal | null;
  snapshot_refusal: SnapshotRefusal | null;
}

export interface LocationStockView {
  id: string;
  location_id: string;
  location_name: string;
  location_color: string | null;
  quantity: number;
  reorder_point: number | null;
}

export interface LotExposure {
  transaction_id: string;
  lot_id: string;
  lot_number: string;
  expiry_date: string | null;
  item_id: string;
  item_name: string;
  quantity: number;
  used_at: string;
  appointment_id: string | null;
  appointment_date: string | null;
  patient_id: string | null;
  patient_first_name: string | null;
  patient_last_name: string | null;
}

export interface MaterialReconciliation {
  invoice_id: string;
  diverged: boolean;
  corrected: boolean;
  recorded_total: number;
  invoiced_total: number;
  previous_invoiced_total: number;
  blocked_reason: string | null;
}

export interface MaterialUsageTrace {
  material_name: string;
  quantity_used: number;
  appointment_date: string;
  patient_name: string;
  appointment_type: string;
  patient_id: string;
  appointment_id: string;
}

export interface MemberSpecialty {
  user_id: string;
  specialties: string | null;
  license_number: string | null;
}

export interface MonthlyMaterialUsage {
  month: string;
  total_materials_used: number;
  total_cost: number;
  unique_items_count: number;
}

export interface MonthlyTrend {
  month: string;
  appointments_count: number;
  completed_count: number;
  cancelled_count: number;
  no_show_count: number;
  revenue_by_currency: CurrencyAmount[];
  cost: number;
}

export interface MovementPage {
  transactions: InventoryMovementView[];
  total: number;
}

export interface Notification {
  id: string;
  user_id: string;
  notification_type: string;
  title: string;
  message: string;
  entity_type: string | null;
  entity_id: string | null;
  action_url: string | null;
  is_read: number;
  is_dismissed: number;
  created_at: string;
  read_at: string | null;
  expires_at: string | null;
  priority: string | null;
  metadata: string | null;
}

export interface NotificationCount {
  total: number;
  unread: number;
}

export interface NotificationScanResult {
  low_stock_created: number;
  overdue_invoices_created: number;
  appointment_reminders_created: number;
  followup_reminders_created: number;
  inventory_shortfalls_created: number;
  recare_reminders_created: number;
  expiring_lots_created: number;
  resolved_dismissed: number;
}

export interface Operatory {
  id: string;
  name: string;
  is_active: number;
  sort_order: number;
}

export interface OrderPage {
  purchase_orders: PurchaseOrder[];
  total: number;
}

export interface OrgMemberMirrorRow {
  qv_user_id: string;
  email: string;
  display_name: string;
  role: string;
  status: string;
  last_synced_at: string;
}

export interface OrgNameState {
  pending: boolean;
  attempts: number;
  shadow_name: string | null;
  saved_at: string | null;
}

export interface POLine {
  item_id: string;
  name?: string | null;
  quantity: number;
  unit_cost?: number | null;
}

export interface POReceiptConflict {
  purchase_order_id: string;
  differences: POReceiptDifference[];
  cancelled_holding_stock: boolean;
}

export interface POReceiptDifference {
  item_id: string;
  item_name: string;
  counted_quantity: number;
  set_aside_quantity: number;
  counted_at: string;
  set_aside_at: string;
}

export interface POReceiveResult {
  purchase_order: PurchaseOrder;
  skipped_lines: SkippedPOLine[];
}

export interface PageArg {
  offset: number;
  limit: number;
}

export interface Patient {
  id: string;
  first_name: string;
  last_name: string;
  email: string | null;
  phone: string | null;
  date_of_birth: string | null;
  gender: string | null;
  address: string | null;
  city: string | null;
  postal_code: string | null;
  country: string | null;
  id_type: string | null;
  id_number: string | null;
  identifiers: string | null;
  fiscal_rfc: string | null;
  fiscal_name: string | null;
  fiscal_postal_code: string | null;
  fiscal_regimen: string | null;
  fiscal_uso_cfdi: string | null;
  blood_type: string | null;
  allergies: string | null;
  emergency_contact_name: string | null;
  emergency_contact_phone: string | null;
  insurance_provider: string | null;
  insurance_number: string | null;
  is_active: number | null;
  notes: string | null;
  created_at: string;
  updated_at: string;
}

export interface PatientCost {
  patient_id: string;
  patient_name: string;
  total_appointments: number;
  revenue_by_currency: CurrencyAmount[];
  total_cost: number;
  avg_cost_per_visit: number;
}

export interface PatientCursor {
  last_name: string;
  first_name: string;
  id: string;
  updated_at?: string | null;
}

export interface PatientFollowup {
  id: string;
  patient_id: string;
  patient_name: string;
  patient_phone: string | null;
  patient_email: string | null;
  appointment_id: string | null;
  treatment_template_id: string | null;
  treatment_template_name: string | null;
  reason: string;
  notes: string | null;
  channel: string;
  contact_snapshot: string | null;
  due_at: string;
  assigned_to_staff_id: string | null;
  completed_at: string | null;
  completed_by_staff_id: string | null;
  outcome: string | null;
  created_at: string;
  updated_at: string;
}

export interface PatientHistoryEntry {
  appointment_id: string;
  patient_id: string;
  patient_name: string;
  appointment_date: string;
  appointment_time: string | null;
  status: string;
  appointment_type: string;
  notes: string | null;
  cancellation_reason: string | null;
  services: HistoryService[];
  materials_used: HistoryMaterial[];
  treatment_plans: HistoryTreatmentPlan[];
  prescriptions: HistoryPrescription[];
  invoices: HistoryInvoice[];
  records: HistoryRecord[];
}

export interface PatientPage {
  patients: Patient[];
  total: number;
}

export interface PatientRecare {
  id: string;
  patient_id: string;
  recare_type: string;
  interval_months: number;
  last_visit_at: string | null;
  next_due_at: string | null;
  is_active: number;
}

export interface Payment {
  id: string;
  invoice_id: string;
  amount: number;
  payment_method: string;
  payment_date: string;
  reference_number: string | null;
  notes: string | null;
  created_at: string;
  idempotency_key: string | null;
}

export interface PendingBillingRow {
  appointment_id: string;
  date: string;
  appointment_type: string;
  service_name: string | null;
  service_fee: number;
  materials_total: number;
}

export interface PendingChange {
  id: string;
  entity_type: string;
  entity_id: string;
  operation: string;
  data: string;
  sync_version: number;
  device_id: string;
  created_at: string;
}

export interface PerioExam {
  id: string;
  patient_id: string;
  appointment_id: string | null;
  exam_date: string;
  examiner_staff_id: string | null;
  note: string | null;
}

export interface PerioMeasurement {
  id: string;
  perio_exam_id: string;
  tooth_fdi: number;
  site: string;
  pocket_depth_mm: number | null;
  recession_mm: number | null;
  bleeding: number | null;
  suppuration: number | null;
  mobility: number | null;
  furcation: number | null;
}

export interface PickedFile {
  file_name: string;
  mime: string;
  base64: string;
  byte_len: number;
}

export interface PlannedMaterialView {
  id: string;
  appointment_id: string;
  item_id: string;
  item_name: string;
  item_unit: string | null;
  item_cost_per_unit: number;
  item_quantity_in_stock: number;
  quantity_planned: number;
  line_cost: number;
  notes: string | null;
}

export interface PracticeProfile {
  id: string;
  specialties: string | null;
  tooth_numbering: string | null;
  dental_image_types: string | null;
  document_categories: string | null;
}

export interface PrefacturaProblem {
  party: string;
  field: string;
  problem: string;
}

export interface PrescriptionTemplate {
  id: string;
  name: string;
  description: string | null;
  diagnosis: string | null;
  is_active: number | null;
  notes: string | null;
  created_by: string | null;
  created_at: string;
  updated_at: string;
}

export interface PrescriptionTemplateDetail {
  id: string;
  name: string;
  description: string | null;
  diagnosis: string | null;
  is_active: number;
  notes: string | null;
  created_by: string | null;
  created_at: string;
  updated_at: string;
  items: PrescriptionTemplateItem[];
  capacity_fills: number;
}

export interface PrescriptionTemplateItem {
  id: string;
  template_id: string;
  inventory_item_id: string | null;
  item_name: string | null;
  item_unit: string | null;
  available_stock: number | null;
  medication_name: string;
  dosage: string;
  frequency: string;
  duration: string | null;
  quantity_per_dispense: number | null;
  instructions: string | null;
  refills_allowed: number | null;
  order_index: number | null;
  created_at: string;
}

export interface PurchaseOrder {
  id: string;
  vendor: string | null;
  status: string;
  order_date: string | null;
  expected_date: string | null;
  received_date: string | null;
  notes: string | null;
  lines: string;
  created_at: string;
  updated_at: string;
  has_delivery: boolean;
}

export interface PurchaseOrderInput {
  vendor?: string | null;
  status?: string | null;
  order_date?: string | null;
  expected_date?: string | null;
  notes?: string | null;
  lines: POLine[];
}

export interface QvApiRequest {
  url: string;
  method: string;
  headers?: Record<string, string> | null;
  body?: string | null;
  timeoutMs?: number | null;
}

export interface RecordChangeInput {
  entity_type: string;
  entity_id: string;
  operation: string;
  data: string;
  sync_version: number;
}

export interface RecordLabel {
  entity_type: string;
  entity_id: string;
  label: string;
  date: string | null;
  time: string | null;
}

export interface RecordPage {
  records: ClinicalRecord[];
  total: number;
}

export interface RecordRef {
  entity_type: string;
  entity_id: string;
}

export interface RecordTemplate {
  id: string;
  specialty: string | null;
  name: string;
  description: string | null;
  fields: string;
  is_system: number;
  is_active: number;
  sort_order: number;
}

export interface RegisterInput {
  email: string;
  password: string;
  firstName: string;
  lastName: string;
  preferredLanguage?: string | null;
}

export interface ReminderWorklistEntry {
  kind: string;
  id: string;
  patient_id: string;
  patient_name: string;
  patient_phone: string | null;
  preferred_channel: string;
  datetime: string;
  detail: string;
  reminded_at: string | null;
}

export interface RemovalRefusal {
  byDeviceId: string;
  deviceId: string;
  reason: string;
  refusedAt: string;
}

export interface ReplaceUsedMaterialLine {
  id: string;
  item_id?: string | null;
  quantity_used: number;
  unit_cost?: number | null;
  is_other_expense?: boolean | null;
  other_expense_description?: string | null;
  notes?: string | null;
}

export interface ReplaceUsedMaterialsResult {
  used_materials: AppointmentMaterialUsed[];
  unattributed: UnattributedUsage[];
}

export interface ReportSummary {
  billed: CurrencyAmount[];
  collected: CurrencyAmount[];
  outstanding: CurrencyAmount[];
  credit: CurrencyAmount[];
  invoice_status: InvoiceStatusGroup[];
  appointments: number;
  completed: number;
  cancelled: number;
  no_show: number;
  completion_rate: number;
  by_status: KeyCount[];
  by_type: KeyCount[];
  new_patients: number;
  by_gender: KeyCount[];
  by_age: KeyCount[];
  top_cities: KeyCount[];
}

export interface RespondAssignmentInput {
  response: string;
  responder_id: string;
  delegate_to?: string | null;
  language?: string | null;
}

export interface RestoreResult {
  success: boolean;
  message: string;
  requires_restart: boolean;
}

export interface RevenueStats {
  revenue_by_currency: CurrencyAmount[];
  total_cost_this_month: number;
  completed_appointments_this_month: number;
  avg_cost_per_appointment: number;
}

export interface Role {
  id: string;
  name: string;
  description: string | null;
  permissions: string[];
  color: string;
  is_system: boolean;
  is_active: boolean;
}

export interface Service {
  id: string;
  name: string;
  description: string | null;
  category: string | null;
  default_duration: number | null;
  base_price: number | null;
  is_active: number | null;
  created_at: string;
  updated_at: string;
}

export interface ServiceCapacityEntry {
  service_id: string;
  service_name: string;
  capacity: number | null;
  limiting_item: string | null;
}

export interface ServiceCategory {
  id: string;
  name: string;
  description: string | null;
  color: string | null;
  is_active: number | null;
  created_at: string;
  updated_at: string;
}

export interface ServiceLineConflictItem {
  service_id: string;
  service_name: string;
  kept_fees: number[];
  kept_is_legacy: boolean;
  set_aside_line_id: string;
  set_aside_fee: number;
}

export interface ServiceLineConflicts {
  invoices_to_review: string[];
  items: ServiceLineConflictItem[];
}

export interface ServiceLineRemoval {
  sources_consumed: number;
  quantity_released: number;
  provenance_rows: number;
}

export interface ServiceMaterial {
  id: string;
  service_id: string;
  item_id: string;
  quantity_needed: number;
  notes: string | null;
  created_at: string;
}

export interface ServiceMaterialConflict {
  item_id: string;
  item_name: string;
  kept_quantities: number[];
  kept_is_legacy: boolean;
  set_aside_id: string;
  set_aside_quantity: number;
  notes_differ: boolean;
}

export interface ServiceMaterialView {
  id: string;
  service_id: string;
  item_id: string;
  item_name: string;
  item_unit: string;
  item_cost_per_unit: number;
  item_quantity_in_stock: number;
  item_reserved_quantity: number;
  quantity_needed: number;
  line_cost: number;
  notes: string | null;
}

export interface ServiceWithMaterials {
  id: string;
  name: string;
  description: string | null;
  category: string | null;
  default_duration: number | null;
  base_price: number;
  is_active: number | null;
  materials: ServiceMaterialView[];
  total_material_cost: number;
  capacity: number | null;
  limiting_factor: string | null;
  created_at: string;
  updated_at: string;
}

export interface SetAsideLine {
  used_id: string;
  item_id: string | null;
  item_name: string | null;
  item_unit: string | null;
  quantity_used: number;
  unit_cost: number;
  is_other_expense: boolean;
  other_expense_description: string | null;
}

export interface SetDentalConditionInput {
  patient_id: string;
  tooth_fdi: number;
  surface?: string | null;
  condition_code: string;
  status?: string | null;
  appointment_id?: string | null;
  note?: string | null;
  indication?: string | null;
}

export interface SetPerioMeasurementInput {
  perio_exam_id: string;
  tooth_fdi: number;
  site: string;
  pocket_depth_mm?: number | null;
  recession_mm?: number | null;
  bleeding?: number | null;
  suppuration?: number | null;
  mobility?: number | null;
  furcation?: number | null;
}

export interface SetStockInput {
  item_id: string;
  location_id: string;
  quantity: number;
  reorder_point?: number | null;
}

export interface SkippedPOLine {
  item_id: string;
  item_name: string;
  quantity: number;
}

export interface SnapshotMetadata {
  entity_counts: Record<string, number>;
  created_at: string;
  total_size: number;
  organization_id: string;
  created_by_device: string;
  checksum: string;
}

export interface SnapshotRefusal {
  reason: string;
  cap_bytes: number;
}

export interface StaffMember {
  id: string;
  first_name: string;
  last_name: string;
  email: string | null;
  phone: string | null;
  role: string | null;
  specialty: string | null;
  license_number: string | null;
  hire_date: string | null;
  hourly_rate: number | null;
  is_active: number | null;
  notes: string | null;
  created_at: string;
  updated_at: string;
}

export interface StaffPage {
  staff: StaffMember[];
  total: number;
}

export interface StoreDentalImageInput {
  patient_id: string;
  appointment_id?: string | null;
  tooth_fdi_list?: string | null;
  image_type: string;
  is_diagnostic?: boolean | null;
  mime_type?: string | null;
  original_format?: string | null;
  width?: number | null;
  height?: number | null;
  note?: string | null;
  original_b64: string;
  thumbnail_b64: string;
}

export interface StuckChangesReport {
  notSavedHere: StuckCount[];
  notDelivered: StuckCount[];
  catchUpNotBuilt: boolean;
  changesNotPrepared: boolean;
}

export interface StuckCount {
  entityType: string;
  records: number;
}

export interface SyncChangeInput {
  entity_type: string;
  entity_id: string;
  operation: string;
  data: string;
  sync_version: number;
}

export interface SyncInvitation {
  id: string;
  code: string;
  created_by_device: string;
  expires_at: string;
  used_at: string | null;
  used_by_device: string | null;
  is_used: boolean;
  created_at: string;
}

export interface TemplateMaterial {
  id: string;
  template_id: string;
  inventory_item_id: string;
  item_name: string | null;
  item_unit: string | null;
  planned_quantity: number;
  available_stock: number | null;
  notes: string | null;
  created_at: string;
}

export interface TemplateMilestone {
  id: string;
  template_id: string;
  title: string;
  description: string | null;
  day_offset: number | null;
  order_index: number | null;
  created_at: string;
}

export interface TopService {
  service_name: string;
  appointment_type: string;
  count: number;
}

export interface TopUsedMaterial {
  item_name: string;
  total_quantity_used: number;
  usage_count: number;
}

export interface TracePage {
  traces: MaterialUsageTrace[];
  has_more: boolean;
}

export interface TreatmentPlanTemplate {
  id: string;
  name: string;
  description: string | null;
  diagnosis: string | null;
  expected_sessions: number | null;
  estimated_duration_days: number | null;
  color: string | null;
  is_active: number | null;
  notes: string | null;
  created_by: string | null;
  created_at: string;
  updated_at: string;
}

export interface TreatmentPlanTemplateDetail {
  id: string;
  name: string;
  description: string | null;
  diagnosis: string | null;
  expected_sessions: number;
  estimated_duration_days: number | null;
  color: string | null;
  is_active: number;
  notes: string | null;
  created_by: string | null;
  created_at: string;
  updated_at: string;
  milestones: TemplateMilestone[];
  materials: TemplateMaterial[];
  capacity_applications: number;
}

export interface TreatmentProgress {
  template_id: string;
  template_name: string;
  expected_sessions: number;
  completed_sessions: number;
  last_session_date: string | null;
  last_session_appointment_id: string | null;
  is_complete: number;
}

export interface UnattributedUsage {
  item_id: string;
  item_name: string;
  quantity: number;
}

export interface UpcomingReservation {
  item_name: string;
  total_reserved: number;
  appointment_count: number;
  date_range: string;
}

export interface UpdateAppointmentInput {
  date?: string | null;
  start_time?: string | null;
  end_time?: string | null;
  status?: string | null;
  appointment_type?: string | null;
  service_id?: string | null;
  service_fee?: number | null;
  notes?: string | null;
  cancellation_reason?: string | null;
  staff_id?: string | null;
  assignment_status?: string | null;
  assigned_by?: string | null;
  reminder_minutes_before?: number | null;
}

export interface UpdateAppointmentPrescriptionInput {
  dosage_override?: string | null;
  frequency_override?: string | null;
  duration_override?: string | null;
  dispensed_quantity?: number | null;
  clinician_notes?: string | null;
}

export interface UpdateAppointmentTreatmentPlanInput {
  session_number?: number | null;
  is_final_session?: boolean | null;
  clinician_notes?: string | null;
}

export interface UpdateCategoryInput {
  name?: string | null;
  description?: string | null;
  color?: string | null;
  image_url?: string | null;
  is_active?: number | null;
}

export interface UpdateInvoiceInput {
  status?: string | null;
  due_date?: string | null;
  tax_rate?: number | null;
  discount_amount?: number | null;
  notes?: string | null;
  tax_base?: string | null;
}

export interface UpdateItemInput {
  category_id?: string | null;
  name?: string | null;
  description?: string | null;
  sku?: string | null;
  unit?: string | null;
  min_stock_alert?: number | null;
  cost_per_unit?: number | null;
  supplier?: string | null;
  image_url?: string | null;
  is_active?: number | null;
}

export interface UpdateLocationInput {
  name?: string | null;
  kind?: string | null;
  parent_id?: string | null;
  color?: string | null;
  image_url?: string | null;
  is_active?: number | null;
}

export interface UpdateLotInput {
  location_id?: string | null;
  lot_number?: string | null;
  expiry_date?: string | null;
  note?: string | null;
  quantity?: number | null;
  expected_quantity?: number | null;
}

export interface UpdatePatientFollowupInput {
  reason?: string | null;
  notes?: string | null;
  channel?: string | null;
  due_at?: string | null;
  assigned_to_staff_id?: string | null;
}

export interface UpdatePatientInput {
  first_name?: string | null;
  last_name?: string | null;
  email?: string | null;
  phone?: string | null;
  date_of_birth?: string | null;
  gender?: string | null;
  address?: string | null;
  city?: string | null;
  postal_code?: string | null;
  country?: string | null;
  id_type?: string | null;
  id_number?: string | null;
  identifiers?: string | null;
  fiscal_rfc?: string | null;
  fiscal_name?: string | null;
  fiscal_postal_code?: string | null;
  fiscal_regimen?: string | null;
  fiscal_uso_cfdi?: string | null;
  blood_type?: string | null;
  allergies?: string | null;
  emergency_contact_name?: string | null;
  emergency_contact_phone?: string | null;
  insurance_provider?: string | null;
  insurance_number?: string | null;
  is_active?: number | null;
  notes?: string | null;
}

export interface UpdatePrescriptionTemplateInput {
  name?: string | null;
  description?: string | null;
  diagnosis?: string | null;
  is_active?: number | null;
  notes?: string | null;
}

export interface UpdatePrescriptionTemplateItemInput {
  inventory_item_id?: string | null;
  medication_name?: string | null;
  dosage?: string | null;
  frequency?: string | null;
  duration?: string | null;
  quantity_per_dispense?: number | null;
  instructions?: string | null;
  refills_allowed?: number | null;
  order_index?: number | null;
}

export interface UpdateRecordInput {
  record_type?: string | null;
  title?: string | null;
  content?: string | null;
  template_id?: string | null;
  field_values?: string | null;
}

export interface UpdateRoleInput {
  name?: string | null;
  description?: string | null;
  permissions?: string[] | null;
  color?: string | null;
  is_active?: boolean | null;
}

export interface UpdateServiceCategoryInput {
  name?: string | null;
  description?: string | null;
  color?: string | null;
  is_active?: number | null;
}

export interface UpdateServiceInput {
  name?: string | null;
  description?: string | null;
  category?: string | null;
  default_duration?: number | null;
  base_price?: number | null;
  is_active?: number | null;
}

export interface UpdateServiceMaterialInput {
  quantity_needed?: number | null;
  notes?: string | null;
}

export interface UpdateStaffInput {
  first_name?: string | null;
  last_name?: string | null;
  email?: string | null;
  phone?: string | null;
  role?: string | null;
  specialty?: string | null;
  license_number?: string | null;
  hire_date?: string | null;
  hourly_rate?: number | null;
  is_active?: number | null;
  notes?: string | null;
}

export interface UpdateTemplateMaterialInput {
  planned_quantity?: number | null;
  notes?: string | null;
}

export interface UpdateTemplateMilestoneInput {
  title?: string | null;
  description?: string | null;
  day_offset?: number | null;
  order_index?: number | null;
}

export interface UpdateTreatmentPlanTemplateInput {
  name?: string | null;
  description?: string | null;
  diagnosis?: string | null;
  expected_sessions?: number | null;
  estimated_duration_days?: number | null;
  color?: string | null;
  is_active?: number | null;
  notes?: string | null;
}

export interface UpdateUserInput {
  email?: string | null;
  staff_id?: string | null;
  role?: string | null;
  permissions?: string[] | null;
  is_active?: boolean | null;
}

export interface UploadDocumentInput {
  patient_id?: string | null;
  record_id?: string | null;
  appointment_id?: string | null;
  original_filename: string;
  file_data: string | number[];
  mime_type?: string | null;
  category?: string | null;
  description?: string | null;
}

export interface UpsertLabCaseInput {
  id?: string | null;
  patient_id: string;
  appointment_id?: string | null;
  case_type: string;
  lab_vendor?: string | null;
  sent_at?: string | null;
  due_at?: string | null;
  received_at?: string | null;
  status?: string | null;
  cost?: number | null;
  note?: string | null;
}

export interface UpsertOperatoryInput {
  id?: string | null;
  name: string;
  is_active?: boolean | null;
  sort_order?: number | null;
}

export interface UpsertProcedureInput {
  id?: string | null;
  code?: string | null;
  name: string;
  category?: string | null;
  default_cost?: number | null;
  default_duration_min?: number | null;
  is_active?: boolean | null;
  sort_order?: number | null;
}

export interface UpsertRecareInput {
  id?: string | null;
  patient_id: string;
  recare_type: string;
  interval_months?: number | null;
  last_visit_at?: string | null;
  next_due_at?: string | null;
  is_active?: boolean | null;
}

export interface UpsertRecordTemplateInput {
  id?: string | null;
  specialty?: string | null;
  name: string;
  description?: string | null;
  fields: string;
  is_active?: boolean | null;
  sort_order?: number | null;
}

export interface UsedMaterialView {
  id: string;
  appointment_id: string;
  item_id: string | null;
  item_name: string | null;
  item_unit: string | null;
  quantity_used: number;
  unit_cost: number;
  total_cost: number;
  is_other_expense: boolean;
  other_expense_description: string | null;
  notes: string | null;
}

export interface UserInfo {
  id: string;
  username: string;
  email: string | null;
  staff_id: string | null;
  role: string;
  permissions: string[];
  is_active: boolean;
  last_login: string | null;
}

export interface VisitCompletionConflict {
  kept_completion_id: string;
  set_aside: SetAsideLine[];
}

export interface VoidMovementResult {
  item: InventoryItem;
  requires_recount: boolean;
}

export interface VoidPaymentResult {
  invoice_removed: boolean;
}
