// The command list: where the member may go and the few actions, filtered as typed.
import type { TextLookup } from '../../i18n/lookup';
import { hasPage } from '../navigation';

export type QuickActionCategory = 'navigation' | 'action' | 'settings';

export interface QuickActionDef {
  id: string;
  titleKey: string;
  descriptionKey: string;
  category: QuickActionCategory;
  /** Where it goes; none for the theme toggle. */
  path?: string;
  shortcut?: string;
  /** The practice needs one of these specialties. */
  specialty?: string;
  /** The member needs this right (actions). */
  permission?: string;
}

const nav = (id: string, titleKey: string, descriptionKey = `${titleKey}Desc`, specialty?: string): QuickActionDef => ({
  id,
  titleKey,
  descriptionKey,
  category: 'navigation',
  path: id === 'nav-dashboard' ? '/' : `/${id.slice('nav-'.length)}`,
  specialty,
});

export const QUICK_ACTIONS: readonly QuickActionDef[] = [
  nav('nav-dashboard', 'quickActions.navDashboard'),
  nav('nav-patients', 'quickActions.navPatients'),
  nav('nav-appointments', 'quickActions.navAppointments'),
  nav('nav-records', 'quickActions.navRecords'),
  nav('nav-reminders', 'nav.reminders', 'quickActions.navRemindersDesc'),
  nav('nav-prescriptions', 'nav.prescriptions', 'quickActions.navPrescriptionsDesc'),
  nav('nav-treatment-plans', 'nav.treatmentPlans', 'quickActions.navTreatmentPlansDesc'),
  nav('nav-trends', 'nav.clinicalTrends', 'quickActions.navTrendsDesc'),
  nav('nav-odontogram', 'quickActions.navOdontogram', undefined, 'dental'),
  nav('nav-growth', 'quickActions.navGrowth', undefined, 'pediatrics'),
  nav('nav-physio-progress', 'quickActions.navPhysioProgress', undefined, 'physiotherapy'),
  nav('nav-documents', 'quickActions.navDocuments'),
  nav('nav-inventory', 'quickActions.navInventory'),
  nav('nav-services', 'quickActions.navServices'),
  nav('nav-billing', 'quickActions.navBilling'),
  nav('nav-reports', 'quickActions.navReports'),
  nav('nav-organizations', 'nav.organizations', 'quickActions.navOrganizationsDesc'),
  nav('nav-notifications', 'notifications.title', 'quickActions.navNotificationsDesc'),
  nav('nav-settings', 'quickActions.navSettings'),
  {
    id: 'action-new-patient',
    titleKey: 'quickActions.newPatient',
    descriptionKey: 'quickActions.newPatientDesc',
    category: 'action',
    path: '/patients?action=new',
    shortcut: 'Ctrl+N',
    permission: 'patients:create',
  },
  {
    id: 'action-new-appointment',
    titleKey: 'quickActions.newAppointment',
    descriptionKey: 'quickActions.newAppointmentDesc',
    category: 'action',
    path: '/appointments?action=new',
    permission: 'appointments:create',
  },
  {
    id: 'settings-appearance',
    titleKey: 'quickActions.toggleDarkMode',
    descriptionKey: 'quickActions.toggleDarkModeDesc',
    category: 'settings',
  },
];

export interface QuickActionFilter {
  hasSpecialty: (id: string) => boolean;
  /** The route rule: whether the member may view the path. */
  canView: (path: string) => boolean;
  hasPermission: (permission: string) => boolean;
  /** Whether the path has a page in this build. */
  available?: (path: string) => boolean;
}

/** The entries the member is shown. */
export function visibleQuickActions(f: QuickActionFilter): QuickActionDef[] {
  const available = f.available ?? hasPage;
  return QUICK_ACTIONS.filter((a) => {
    if (a.specialty && !f.hasSpecialty(a.specialty)) return false;
    if (a.permission && !f.hasPermission(a.permission)) return false;
    if (a.category === 'navigation' && a.path) return a.path === '/' || (available(a.path) && f.canView(a.path));
    return true;
  });
}

/** The shown entries whose title, description or category holds the query in lower case; all for a blank one. */
export function filterQuickActions(actions: readonly QuickActionDef[], query: string, t: TextLookup): QuickActionDef[] {
  if (query.trim() === '') return [...actions];
  const lowered = query.toLowerCase();
  return actions.filter((a) =>
    [t(a.titleKey), t(a.descriptionKey), a.category].some((text) => text.toLowerCase().includes(lowered)),
  );
}

/** The theme the toggle switches to. */
export function toggledTheme(isDark: boolean): 'light' | 'dark' {
  return isDark ? 'light' : 'dark';
}
