import { lazy, type ComponentType, type LazyExoticComponent } from 'react';
import { permissionForPath } from './routePermissions';

export interface NavItem {
  labelKey: string;
  path: string;
  specialties?: string[];
}

export interface NavCategory {
  labelKey: string;
  items: NavItem[];
}

export const DASHBOARD_ITEM: NavItem = { labelKey: 'nav.dashboard', path: '/' };

export const NAV_CATEGORIES: NavCategory[] = [
  {
    labelKey: 'nav.category.clinical',
    items: [
      { labelKey: 'nav.patients', path: '/patients' },
      { labelKey: 'nav.appointments', path: '/appointments' },
      { labelKey: 'nav.reminders', path: '/reminders' },
      { labelKey: 'nav.records', path: '/records' },
      { labelKey: 'nav.odontogram', path: '/odontogram', specialties: ['dental'] },
      { labelKey: 'nav.growth', path: '/growth', specialties: ['pediatrics'] },
      { labelKey: 'nav.physioProgress', path: '/physio-progress', specialties: ['physiotherapy'] },
      { labelKey: 'nav.clinicalTrends', path: '/trends' },
      { labelKey: 'nav.prescriptions', path: '/prescriptions' },
      { labelKey: 'nav.treatmentPlans', path: '/treatment-plans' },
      { labelKey: 'nav.documents', path: '/documents' },
    ],
  },
  {
    labelKey: 'nav.category.operations',
    items: [
      { labelKey: 'nav.inventory', path: '/inventory' },
      { labelKey: 'nav.services', path: '/services' },
      { labelKey: 'nav.billing', path: '/billing' },
      { labelKey: 'nav.reports', path: '/reports' },
    ],
  },
  {
    labelKey: 'nav.category.admin',
    items: [
      { labelKey: 'nav.organizations', path: '/organizations' },
      { labelKey: 'nav.settings', path: '/settings' },
    ],
  },
];

type PageModule = { default: ComponentType };

/**
 * Page bundles by route path, each loaded on demand. A path without an entry has no page yet:
 * its route leads to the dashboard and it has no place in the navigation.
 */
export const PAGE_LOADERS: Record<string, () => Promise<PageModule>> = {
  '/': () => import('../pages/dashboard/DashboardPage'),
  '/patients': () => import('../pages/patients/PatientsRoutes'),
  '/records': () => import('../pages/records/RecordsPage'),
  '/odontogram': () => import('../pages/odontogram/OdontogramPage'),
  '/inventory': () => import('../pages/inventory/InventoryPage'),
  '/growth': () => import('../pages/growth/GrowthPage'),
  '/physio-progress': () => import('../pages/trends/PhysioProgressPage'),
  '/trends': () => import('../pages/trends/ClinicalTrendsPage'),
  '/billing': () => import('../pages/billing/BillingPage'),
  '/services': () => import('../pages/services/ServicesPage'),
  '/treatment-plans': () => import('../pages/templates/TreatmentPlansPage'),
  '/prescriptions': () => import('../pages/templates/PrescriptionsPage'),
  '/documents': () => import('../pages/documents/DocumentsPage'),
  '/settings': () => import('../pages/settings/SettingsPage'),
  '/organizations': () => import('../pages/organizations/OrganizationsPage'),
  '/appointments': () => import('../pages/appointments/AppointmentsPage'),
  '/reports': () => import('../pages/reports/ReportsPage'),
  '/reminders': () => import('../pages/reminders/RemindersPage'),
  '/notifications': () => import('../pages/notifications/NotificationsHistoryPage'),
};

const lazyPages = new Map<string, LazyExoticComponent<ComponentType>>();

export function pageFor(path: string): LazyExoticComponent<ComponentType> | null {
  const load = PAGE_LOADERS[path];
  if (!load) return null;
  let page = lazyPages.get(path);
  if (!page) {
    page = lazy(load);
    lazyPages.set(path, page);
  }
  return page;
}

export function hasPage(path: string): boolean {
  return Object.prototype.hasOwnProperty.call(PAGE_LOADERS, path);
}

export function prefetchPage(path: string): void {
  PAGE_LOADERS[path]?.().catch(() => undefined);
}

export function prefetchAllPages(): void {
  for (const path of Object.keys(PAGE_LOADERS)) prefetchPage(path);
}

export interface NavFilter {
  /** Whether the practice holds one of the ids. */
  hasSpecialty: (id: string) => boolean;
  /** Whether the member may view the path. */
  canView: (path: string) => boolean;
  /** Whether the path has a page in this build. */
  available?: (path: string) => boolean;
}

export function itemShown(item: NavItem, f: NavFilter): boolean {
  if ((f.available ?? hasPage)(item.path) === false) return false;
  if (item.specialties && !item.specialties.some((s) => f.hasSpecialty(s))) return false;
  return f.canView(item.path);
}

/** The categories with the items the member sees; categories left empty are dropped. */
export function visibleNavigation(f: NavFilter): { dashboard: NavItem | null; categories: NavCategory[] } {
  return {
    dashboard: itemShown(DASHBOARD_ITEM, f) ? DASHBOARD_ITEM : null,
    categories: NAV_CATEGORIES.map((c) => ({ ...c, items: c.items.filter((i) => itemShown(i, f)) })).filter((c) => c.items.length > 0),
  };
}

export function isActivePath(item: string, current: string): boolean {
  if (item === '/') return current === '/';
  return current === item || current.startsWith(`${item}/`);
}

export { permissionForPath };
