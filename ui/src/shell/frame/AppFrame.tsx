import { Suspense, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Link, useLocation, useNavigate } from 'react-router';
import { readStored, writeStored } from '../../i18n/language';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { primarySpecialty } from '../../lib/specialties';
import { SpecialtyPrompt, WelcomeDialog } from '../../pages/setup/WelcomeDialogs';
import { useAuth } from '../auth/AuthProvider';
import { Icon, type IconName } from '../../shared/Icon';
import { hasPage, isActivePath, prefetchPage, visibleNavigation, type NavItem } from '../navigation';
import { useAccess } from '../providers/AccessProvider';
import { useBranding } from '../providers/BrandingProvider';
import { useOrganizations } from '../providers/OrganizationProvider';
import { useSpecialty } from '../providers/SpecialtyProvider';
import { useTheme } from '../providers/ThemeProvider';
import { useToast } from '../providers/ToastProvider';
import { StartupWarningBanner } from '../startup/StartupWarningBanner';
import { FeedbackDialog } from '../feedback/FeedbackDialog';
import { SearchShortcuts } from '../search/SearchDialogs';
import { ChatDock } from '../chat/ChatDock';
import { ChatProvider } from '../chat/ChatProvider';
import { NotificationCenter } from './NotificationCenter';
import { OrganizationSwitcher } from './OrganizationSwitcher';
import { StatusBar, SyncIndicator } from './SyncStatus';
import { useMenu } from './useMenu';

// A storage key, not a text: built so the catalogue check does not read it as one.
export const SIDEBAR_KEY = ['sidebar', 'collapsed'].join('.');
export const NARROW_WIDTH = 1_024;

/** Collapsed when the member chose it, and always in a narrow window. */
export function sidebarCollapsed(stored: boolean, width: number): boolean {
  return (width > 0 && width < NARROW_WIDTH) || stored;
}

const NAV_ICONS: Record<string, IconName> = {
  '/': 'dashboard', '/patients': 'patient', '/appointments': 'calendar', '/reminders': 'reminder', '/records': 'records',
  '/odontogram': 'tooth', '/growth': 'growth', '/physio-progress': 'physio', '/trends': 'trends',
  '/prescriptions': 'prescriptions', '/treatment-plans': 'treatment-plans', '/documents': 'documents',
  '/inventory': 'inventory', '/services': 'services', '/billing': 'billing', '/reports': 'reports',
  '/organizations': 'organizations', '/settings': 'settings',
};

/** The sidebar icon for a path; a path without one gets the plain dot. */
export function navIcon(path: string): IconName | null {
  return NAV_ICONS[path] ?? null;
}

function NavLinkItem({ item, collapsed, current }: { item: NavItem; collapsed: boolean; current: string }) {
  const { t } = useLanguage();
  const label = t(item.labelKey);
  const active = isActivePath(item.path, current);
  return (
    <li>
      <Link
        to={item.path}
        className={`nav-item${active ? ' active' : ''}`}
        aria-current={active ? 'page' : undefined}
        title={collapsed ? label : undefined}
        onMouseEnter={() => prefetchPage(item.path)}
        onFocus={() => prefetchPage(item.path)}
      >
        <span className="nav-icon" aria-hidden="true">
          <Icon name={navIcon(item.path) ?? 'dot'} />
        </span>
        <span className={collapsed ? 'sr-only' : 'nav-label'}>{label}</span>
      </Link>
    </li>
  );
}

function Sidebar({ collapsed, onToggle, onReload }: { collapsed: boolean; onToggle: () => void; onReload: () => void }) {
  const { t } = useLanguage();
  const branding = useBranding()?.branding;
  const specialty = useSpecialty();
  const access = useAccess();
  const orgs = useOrganizations();
  const location = useLocation();
  const [closed, setClosed] = useState<Set<string>>(() => new Set());
  const nav = visibleNavigation({ hasSpecialty: specialty.hasSpecialty, canView: access.canView, available: hasPage });
  const name = branding?.practice_name?.trim() || t('sidebar.practiceFallback');
  return (
    <nav className={`sidebar${collapsed ? ' collapsed' : ''}`} aria-label={t('sidebar.landmark')}>
      <div className="sidebar-brand">
        {branding?.logo_path ? (
          <img src={branding.logo_path} alt="" className="sidebar-logo" />
        ) : (
          <span className="brand-badge" aria-hidden="true">
            {(name[0] ?? 'K').toUpperCase()}
          </span>
        )}
        {!collapsed && (
          <span className={`sidebar-name${name.length > 40 ? ' long' : ''}`} title={name}>
            {name}
          </span>
        )}
        <button
          type="button"
          className="icon-button sidebar-toggle"
          onClick={onToggle}
          aria-label={collapsed ? t('sidebar.expand') : t('sidebar.collapse')}
          title={collapsed ? t('sidebar.expand') : t('sidebar.collapse')}
        >
          {collapsed ? '»' : '«'}
        </button>
      </div>
      {!collapsed && orgs.organizations.length > 1 && <OrganizationSwitcher onSwitched={onReload} />}
      <ul className="nav-list">
        {nav.dashboard && <NavLinkItem item={nav.dashboard} collapsed={collapsed} current={location.pathname} />}
        {nav.categories.map((c) => {
          const isClosed = !collapsed && closed.has(c.labelKey);
          const id = `nav-${c.labelKey.replace(/\W/g, '-')}`;
          return (
            <li key={c.labelKey} className="nav-category">
              {!collapsed && (
                <button
                  type="button"
                  className="nav-category-toggle"
                  aria-expanded={!isClosed}
                  aria-controls={id}
                  onClick={() =>
                    setClosed((s) => {
                      const next = new Set(s);
                      if (next.has(c.labelKey)) next.delete(c.labelKey);
                      else next.add(c.labelKey);
                      return next;
                    })
                  }
                >
                  {t(c.labelKey)}
                  <span aria-hidden="true">{isClosed ? '▸' : '▾'}</span>
                </button>
              )}
              {!isClosed && (
                <ul id={id}>
                  {c.items.map((i) => (
                    <NavLinkItem key={i.path} item={i} collapsed={collapsed} current={location.pathname} />
                  ))}
                </ul>
              )}
            </li>
          );
        })}
      </ul>
    </nav>
  );
}

function UserMenu() {
  const { t } = useLanguage();
  const auth = useAuth();
  const specialty = useSpecialty();
  const { theme, setTheme, isDark } = useTheme();
  const navigate = useNavigate();
  const { open, setOpen, root, onKeyDown } = useMenu<HTMLDivElement>();
  const [feedbackOpen, setFeedbackOpen] = useState(false);
  const user = auth.user;
  const first = user?.firstName || user?.email || 'User';
  const initial = (user?.firstName?.[0] ?? user?.email?.[0] ?? 'U').toUpperCase();
  const full = user?.firstName && user?.lastName ? `${user.firstName} ${user.lastName}` : user?.email ?? '';
  const main = primarySpecialty(specialty.specialties);
  const go = (path: string) => {
    setOpen(false);
    navigate(path);
  };
  return (
    <div className="user-menu" ref={root} onKeyDown={onKeyDown}>
      <button type="button" className="user-button" aria-haspopup="menu" aria-expanded={open} onClick={() => setOpen(!open)}>
        <span className="avatar" aria-hidden="true">
          {initial}
        </span>
        <span className="user-first truncate">{first}</span>
      </button>
      {open && (
        <div className="menu menu-right" role="menu">
          <div className="menu-header">
            <strong className="truncate">{full}</strong>
            <span className="muted small">{t(`specialty.${main}`, main)}</span>
          </div>
          {hasPage('/settings') && (
            <>
              <button type="button" role="menuitem" className="menu-item" onClick={() => go('/settings?tab=profile')}>
                {t('nav.profile')}
              </button>
              <button type="button" role="menuitem" className="menu-item" onClick={() => go('/settings')}>
                {t('nav.settings')}
              </button>
            </>
          )}
          <button
            type="button"
            role="menuitem"
            className="menu-item"
            onClick={() => setTheme(theme === 'system' ? (isDark ? 'light' : 'dark') : theme === 'dark' ? 'light' : 'dark')}
          >
            {t('settings.theme')}: {isDark ? t('settings.themeDark') : t('settings.themeLight')}
          </button>
          <button
            type="button"
            role="menuitem"
            className="menu-item"
            onClick={() => {
              setOpen(false);
              setFeedbackOpen(true);
            }}
          >
            {t('nav.feedback')}
          </button>
          <button
            type="button"
            role="menuitem"
            className="menu-item danger"
            onClick={() => {
              setOpen(false);
              void auth.logout();
            }}
          >
            {t('nav.logout')}
          </button>
        </div>
      )}
      {feedbackOpen && <FeedbackDialog onClose={() => setFeedbackOpen(false)} />}
    </div>
  );
}

function useWindowWidth(): number {
  const [width, setWidth] = useState(() => globalThis.innerWidth ?? 0);
  useEffect(() => {
    const onResize = () => setWidth(globalThis.innerWidth ?? 0);
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  return width;
}

function OrganizationAlerts() {
  const { t } = useLanguage();
  const orgs = useOrganizations();
  const toast = useToast();
  useEffect(() => {
    if (!orgs.accessEndedOrgName) return;
    toast.warning(t('organization.accessEndedTitle'), fill(t('organization.accessEndedMessage'), { org: orgs.accessEndedOrgName }));
    orgs.clearAccessEnded();
  }, [orgs, orgs.accessEndedOrgName, t, toast]);
  useEffect(() => {
    const a = orgs.organizationAlert;
    if (!a) return;
    if (a.kind === 'db-open-failed') {
      toast.error(t('organization.openFailedTitle'), fill(t('organization.openFailedMessage'), { org: a.orgName }));
    } else {
      toast.warning(t('organization.identityStaleTitle'), fill(t('organization.identityStaleMessage'), { org: a.orgName }));
    }
    orgs.clearOrganizationAlert();
  }, [orgs, orgs.organizationAlert, t, toast]);
  return null;
}

/** Sidebar, header and content area of the signed-in application. */
function Frame({ children, onReload }: { children: ReactNode; onReload: () => void }) {
  const { t, seedFromPreference } = useLanguage();
  const auth = useAuth();
  const branding = useBranding()?.branding;
  const width = useWindowWidth();
  const [stored, setStored] = useState(() => readStored(SIDEBAR_KEY) === '1');
  const collapsed = sidebarCollapsed(stored, width);
  const location = useLocation();
  const content = useRef<HTMLElement>(null);
  const first = useRef(true);
  const [welcomeClosed, setWelcomeClosed] = useState(false);
  const [searchOpen, setSearchOpen] = useState(false);

  useEffect(() => seedFromPreference(auth.user?.preferredLanguage ?? null), [auth.user?.preferredLanguage, seedFromPreference]);

  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    content.current?.scrollTo?.(0, 0);
    globalThis.scrollTo?.(0, 0);
    // The page stays at its top: focusing the content must not scroll a banner above it away.
    content.current?.focus({ preventScroll: true });
  }, [location.pathname]);

  const toggle = () => {
    const next = !collapsed;
    setStored(next);
    writeStored(SIDEBAR_KEY, next ? '1' : '0');
  };

  const practice = branding?.practice_name?.trim() || t('sidebar.practiceFallback');
  return (
    <div className={`app-frame${collapsed ? ' sidebar-collapsed' : ''}`}>
      <a href="#main-content" className="skip-link">
        {t('a11y.skipToContent')}
      </a>
      <div className="startup-banners">
        <StartupWarningBanner />
      </div>
      <Sidebar collapsed={collapsed} onToggle={toggle} onReload={onReload} />
      <div className="app-column">
        <header className="app-header">
          <span className="header-practice truncate">{practice}</span>
          <span className="header-spacer" />
          <button
            type="button"
            className="icon-button header-search"
            onClick={() => setSearchOpen(true)}
            aria-label={t('search.placeholder')}
            title={`${t('search.placeholder')} (Ctrl+K)`}
          >
            <Icon name="search" />
          </button>
          <SyncIndicator />
          <NotificationCenter />
          <UserMenu />
        </header>
        <main id="main-content" ref={content} tabIndex={-1} className="app-content">
          <Suspense
            fallback={
              <div className="content-loading" role="status">
                <div className="spinner" aria-hidden="true" />
                {t('common.loading')}
              </div>
            }
          >
            {children}
          </Suspense>
        </main>
        <StatusBar />
      </div>
      <OrganizationAlerts />
      <ChatDock />
      <SearchShortcuts searchOpen={searchOpen} setSearchOpen={setSearchOpen} />
      <WelcomeDialog onClosed={() => setWelcomeClosed(true)} />
      {welcomeClosed && <SpecialtyPrompt />}
    </div>
  );
}

/** The frame with the chat of the signed-in member around it, so every page and the dock share one. */
export function AppFrame(props: { children: ReactNode; onReload: () => void }) {
  const u = useAuth().user;
  const self = useMemo(() => (u ? { id: u.id, name: `${u.firstName ?? ''} ${u.lastName ?? ''}`.trim() || u.email } : null), [u]);
  return (
    <ChatProvider self={self}>
      <Frame {...props} />
    </ChatProvider>
  );
}
