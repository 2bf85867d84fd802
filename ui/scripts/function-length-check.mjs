// Measures the functions of the interface's sources by their lines, for the limit `npm run check`
// holds (check-function-length.mjs): a function longer than that is cut into hooks and views.
import ts from 'typescript';

export const FUNCTION_LINE_LIMIT = 150;

// Functions over the limit not yet cut, by file and name. The list only shrinks: a function on it that
// is cut to the limit (or gone) is refused until it leaves the list, and nothing is added to it.
export const NOT_YET_CUT = [
  'src/pages/reports/ReportsPage.tsx ReportsPage',
  'src/pages/appointments/AppointmentsPage.tsx AppointmentsPage',
  'src/pages/settings/SyncDevicesSection.tsx SyncDevicesSection',
  'src/pages/billing/InvoiceDialog.tsx InvoiceDialog',
  'src/pages/billing/BillingPage.tsx BillingPage',
  'src/shell/providers/SyncProvider.tsx SyncHolder',
  'src/pages/settings/AutoBackupSection.tsx AutoBackupSection',
  'src/pages/organizations/OrganizationsPage.tsx OrganizationsPage',
  'src/pages/patients/PatientsPage.tsx PatientsPage',
  'src/pages/odontogram/ToothChart.tsx ToothChart',
  'src/pages/crypto/EncryptionGate.tsx EncryptionGate',
  'src/pages/odontogram/ImagingSection.tsx ImagingSection',
  'src/pages/settings/CalendarSection.tsx CalendarSection',
  'src/pages/odontogram/TreatmentSection.tsx TreatmentSection',
  'src/shell/chat/Composer.tsx Composer',
  'src/pages/odontogram/PerioSection.tsx PerioSection',
  'src/pages/setup/SetupWizard.tsx SetupWizard',
  'src/pages/inventory/PurchaseOrdersDialog.tsx PurchaseOrdersDialog',
  'src/pages/inventory/ItemDetailDialog.tsx ItemDetailDialog',
  'src/pages/patients/FollowupsPanel.tsx FollowupsPanel',
  'src/pages/login/LoginPage.tsx LoginPage',
  'src/pages/inventory/InventoryPage.tsx InventoryPage',
  'src/pages/appointments/AppointmentServicesDialog.tsx AppointmentServicesDialog',
  'src/pages/odontogram/LabRecallSection.tsx LabRecallSection',
  'src/pages/records/NoteEditor.tsx NoteEditor',
  'src/pages/documents/DocumentsPage.tsx DocumentsPage',
  'src/pages/services/ServicesPage.tsx ServicesPage',
  'src/pages/billing/InvoicePrint.tsx InvoicePrint',
  'src/pages/appointments/PrescriptionPreview.tsx PrescriptionPreview',
  'src/pages/odontogram/RadiographViewer.tsx RadiographViewer',
  'src/pages/records/TemplateManager.tsx TemplateManager',
  'src/pages/patients/PatientFormDialog.tsx PatientFormDialog',
  'src/pages/billing/InvoiceFormDialog.tsx InvoiceFormDialog',
  'src/pages/records/RecordsPage.tsx RecordsPage',
  'src/pages/settings/BackupTab.tsx BackupSections',
  'src/pages/appointments/BookingExtras.tsx BookingExtras',
  'src/pages/services/MaterialsDialog.tsx MaterialsDialog',
  'src/shared/PatientSelect.tsx PatientSelect',
  'src/pages/crypto/EncryptionGate.tsx (anonymous)',
  'src/shell/startup/StartupFailureScreen.tsx StartupFailureScreen',
];

const nameOf = (node, sf) => {
  if (node.name && !ts.isComputedPropertyName(node.name)) return node.name.getText(sf);
  const parent = node.parent;
  if (parent && ts.isVariableDeclaration(parent) && ts.isIdentifier(parent.name)) return parent.name.text;
  if (parent && ts.isPropertyAssignment(parent)) return parent.name.getText(sf);
  if (parent && ts.isCallExpression(parent)) {
    // A component written inside forwardRef / memo, or a callback handed to a hook.
    const callee = parent.expression.getText(sf);
    const holder = parent.parent && ts.isVariableDeclaration(parent.parent) && ts.isIdentifier(parent.parent.name) ? parent.parent.name.text : null;
    return holder ? `${holder} (${callee})` : `(${callee} callback)`;
  }
  return '(anonymous)';
};

/**
 * @param {Array<{ file: string, text: string }>} sources
 * @returns {Array<{ file: string, line: number, name: string, lines: number }>} every function, longest first
 */
export function measureFunctions(sources) {
  const found = [];
  for (const { file, text } of sources) {
    const kind = file.endsWith('.tsx') ? ts.ScriptKind.TSX : ts.ScriptKind.TS;
    const sf = ts.createSourceFile(file, text, ts.ScriptTarget.Latest, true, kind);
    const visit = (node) => {
      if (ts.isFunctionLike(node) && 'body' in node && node.body) {
        const start = sf.getLineAndCharacterOfPosition(node.getStart(sf)).line;
        const end = sf.getLineAndCharacterOfPosition(node.getEnd()).line;
        found.push({ file, line: start + 1, name: nameOf(node, sf), lines: end - start + 1 });
      }
      ts.forEachChild(node, visit);
    };
    visit(sf);
  }
  return found.sort((a, b) => b.lines - a.lines || a.file.localeCompare(b.file) || a.line - b.line);
}

/**
 * The functions over the limit and not on `pending`, one line each (file:line: name (n lines)), then
 * each entry of `pending` no longer over it.
 */
export function findLongFunctions(sources, limit = FUNCTION_LINE_LIMIT, pending = []) {
  const long = measureFunctions(sources).filter((f) => f.lines > limit);
  const key = (f) => `${f.file} ${f.name}`;
  const listed = new Set(pending);
  const over = long.filter((f) => !listed.has(key(f))).map((f) => `${f.file}:${f.line}: ${f.name} (${f.lines} lines)`);
  const stillLong = new Set(long.map(key));
  const cut = pending.filter((p) => !stillLong.has(p)).map((p) => `${p}: within ${limit} lines now; take it off the not-yet-cut list`);
  return [...over, ...cut];
}
