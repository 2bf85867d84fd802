/** Permission needed by each page, looked up by the path's first segment. */
export const ROUTE_PERMISSIONS: Readonly<Record<string, string | null>> = {
  '': null,
  patients: 'patients:view',
  appointments: 'appointments:view',
  reminders: 'appointments:view',
  records: 'records:view',
  odontogram: 'records:view',
  growth: 'records:view',
  'physio-progress': 'records:view',
  trends: 'records:view',
  'treatment-plans': 'records:view',
  documents: 'records:view',
  prescriptions: 'prescriptions:view',
  inventory: 'inventory:view',
  billing: 'billing:view',
  reports: 'reports:view',
  services: null,
  organizations: null,
  notifications: null,
  settings: null,
};

export function permissionForPath(path: string): string | null {
  const first = path.split('?')[0]!.split('/').filter(Boolean)[0] ?? '';
  return ROUTE_PERMISSIONS[first] ?? null;
}
