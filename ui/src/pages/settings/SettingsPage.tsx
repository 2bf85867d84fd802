import { useEffect, useState, type ReactNode } from 'react';
import { roleLabel } from '../../lib/labels';
import { useSearchParams } from 'react-router';
import { getMemberSpecialty, savePracticeProfile, setMemberSpecialty } from '../../api/practice';
import { useLanguage } from '../../i18n/LanguageProvider';
import { parseSpecialties, primarySpecialty, specialtiesFor } from '../../lib/specialties';
import { Button } from '../../shared/Button';
import { SpecialtySelect } from '../../shared/SpecialtySelect';
import { useAuth } from '../../shell/auth/AuthProvider';
import { useOrganizations } from '../../shell/providers/OrganizationProvider';
import { useSpecialty } from '../../shell/providers/SpecialtyProvider';
import { useTheme, type Theme } from '../../shell/providers/ThemeProvider';
import { useToast } from '../../shell/providers/ToastProvider';
import { BrandingTab, InvoicingTab, useBrandingForm } from './BrandingTabs';
import { TemplateManager } from '../records/TemplateManager';
import { BackupTab } from './BackupTab';
import { CalendarSection } from './CalendarSection';
import { DentalTab } from './DentalTab';
import { LogsTab } from './LogsTab';
import { SyncDevicesSection } from './SyncDevicesSection';
import { AuditTrail } from './AuditTrail';
import { useAccess } from '../../shell/providers/AccessProvider';
import './settings.css';
import { errorMessage as message } from '../../shared/errorMessage';

export type SettingsTabId = (typeof SETTINGS_TABS)[number]['id'];

/** The tabs this build has, in display order; a subsystem's tab appears once its commands exist. */
export const SETTINGS_TABS = [
  { id: 'profile', labelKey: 'settings.profile' },
  { id: 'preferences', labelKey: 'settings.preferences' },
  { id: 'branding', labelKey: 'settings.branding' },
  { id: 'billing', labelKey: 'settings.billing' },
  { id: 'backup', labelKey: 'settings.backup' },
  { id: 'connections', labelKey: 'settings.connections' },
  { id: 'templates', labelKey: 'settings.templates' },
  { id: 'dental', labelKey: 'settings.dental' },
  { id: 'logs', labelKey: 'settings.logs' },
] as const;

/** Tabs shown only to practices with the specialty. */
const SPECIALTY_TABS: Partial<Record<SettingsTabId, string>> = { dental: 'dental' };


const ALIASES: Record<string, SettingsTabId> = {
  appearance: 'preferences',
  language: 'preferences',
  devices: 'connections',
  integrations: 'connections',
};

/** The tab a link names: an identifier, an alias, or nothing. */
export function resolveTabId(tab: string | null | undefined): SettingsTabId | null {
  if (!tab) return null;
  if (SETTINGS_TABS.some((t) => t.id === tab)) return tab as SettingsTabId;
  return ALIASES[tab] ?? null;
}

function Card({ title, children, hint }: { title: string; hint?: ReactNode; children: ReactNode }) {
  return (
    <section className="card settings-card">
      <h2>{title}</h2>
      {hint ? <p className="card-hint">{hint}</p> : null}
      {children}
    </section>
  );
}

function ProfileTab() {
  const { t } = useLanguage();
  const toast = useToast();
  const { user } = useAuth();
  const { selectedOrg } = useOrganizations();
  const specialty = useSpecialty();
  const [value, setValue] = useState('general');
  const [readFailed, setReadFailed] = useState(false);
  const [saving, setSaving] = useState(false);
  const [saved, setSaved] = useState(false);

  useEffect(() => {
    if (!user?.id) return;
    let live = true;
    getMemberSpecialty(user.id).then(
      (m) => live && setValue(primarySpecialty(parseSpecialties(m?.specialties))),
      () => live && setReadFailed(true),
    );
    return () => {
      live = false;
    };
  }, [user?.id]);

  async function choose(next: string) {
    if (saving || !user?.id) return;
    const previous = value;
    setValue(next);
    setSaved(false);
    setSaving(true);
    const list = specialtiesFor(next);
    try {
      await setMemberSpecialty(user.id, list);
      if (!selectedOrg) await savePracticeProfile({ specialties: list });
      await specialty.refresh();
      setSaved(true);
    } catch (e) {
      setValue(previous);
      toast.error(t('common.error'), message(e));
    } finally {
      setSaving(false);
    }
  }

  const name = [user?.firstName, user?.lastName].filter((s) => s && s.trim()).join(' ');
  return (
    <>
      <Card title={t('settings.profileAccount')} hint={t('settings.profileAccountDesc')}>
        <dl className="settings-facts">
          <dt>{t('settings.profileName')}</dt>
          <dd>{name || t('settings.profileNotSet')}</dd>
          <dt>{t('settings.profileEmail')}</dt>
          <dd>{user?.email || t('settings.profileNotSet')}</dd>
          <dt>{t('settings.profileOrganization')}</dt>
          <dd>{selectedOrg?.name ?? t('settings.profileNoOrganization')}</dd>
          {selectedOrg ? (
            <>
              <dt>{t('settings.profileOrgRole')}</dt>
              <dd>{roleLabel(t, selectedOrg.role)}</dd>
            </>
          ) : null}
        </dl>
      </Card>
      <Card title={t('settings.yourSpecialty')} hint={t('settings.yourSpecialtyHint')}>
        {readFailed ? <p role="alert">{t('settings.specialtyReadFailed')}</p> : null}
        <label className="field-label" htmlFor="settings-specialty">
          {t('settings.yourSpecialty')}
        </label>
        <fieldset disabled={saving} className="bare-fieldset">
          <SpecialtySelect id="settings-specialty" value={value} onChange={(v) => void choose(v)} />
        </fieldset>
        {saved ? <p className="settings-saved">{t('common.saved')}</p> : null}
      </Card>
    </>
  );
}

function PreferencesTab() {
  const { t, language, setLanguage } = useLanguage();
  const { theme, setTheme } = useTheme();
  const themes: Array<[Theme, string]> = [
    ['light', 'settings.themeLight'],
    ['dark', 'settings.themeDark'],
    ['system', 'settings.themeSystem'],
  ];
  const languages = [
    { id: 'en' as const, label: 'settings.english', native: 'English' },
    { id: 'es' as const, label: 'settings.spanish', native: 'Español' },
  ];
  return (
    <>
      <Card title={t('settings.theme')} hint={t('settings.appearance')}>
        <div className="settings-choices" role="group" aria-label={t('settings.theme')}>
          {themes.map(([id, key]) => (
            <Button key={id} variant={theme === id ? 'primary' : 'secondary'} aria-pressed={theme === id} onClick={() => setTheme(id)}>
              {t(key)}
            </Button>
          ))}
        </div>
      </Card>
      <Card title={t('settings.language')} hint={t('settings.languageDesc')}>
        <div className="settings-choices" role="group" aria-label={t('settings.language')}>
          {languages.map((l) => (
            <Button key={l.id} variant={language === l.id ? 'primary' : 'secondary'} aria-pressed={language === l.id} onClick={() => setLanguage(l.id)}>
              <span lang={l.id}>{l.native}</span> <small>({t(l.label)})</small>
            </Button>
          ))}
        </div>
        <p>
          {t('settings.currentLanguage')}: {t(languages.find((l) => l.id === language)?.label ?? 'settings.english')}
        </p>
      </Card>
    </>
  );
}

export function SettingsPage() {
  const { t } = useLanguage();
  const access = useAccess();
  const [params] = useSearchParams();
  const asked = params.get('tab');
  const [tab, setTab] = useState<SettingsTabId>(() => resolveTabId(asked) ?? 'profile');
  const brandingForm = useBrandingForm();
  const { specialties } = useSpecialty();
  const { user } = useAuth();

  useEffect(() => {
    const resolved = resolveTabId(asked);
    if (resolved) setTab(resolved);
  }, [asked]);

  return (
    <div className="page settings-page">
      <header className="page-header">
        <h1>{t('settings.title')}</h1>
      </header>
      <nav className="settings-tabs" aria-label={t('settings.title')}>
        {SETTINGS_TABS.filter((x) => !SPECIALTY_TABS[x.id] || specialties.includes(SPECIALTY_TABS[x.id] as string)).map((x) => (
          <button key={x.id} type="button" className={x.id === tab ? 'settings-tab active' : 'settings-tab'} aria-current={x.id === tab ? 'page' : undefined} onClick={() => setTab(x.id)}>
            {t(x.labelKey)}
          </button>
        ))}
      </nav>
      <div className="settings-content">
        {tab === 'profile' ? <ProfileTab /> : null}
        {tab === 'preferences' ? <PreferencesTab /> : null}
        {tab === 'branding' ? <BrandingTab state={brandingForm} /> : null}
        {tab === 'billing' ? <InvoicingTab state={brandingForm} /> : null}
        {tab === 'backup' ? <BackupTab /> : null}
        {tab === 'connections' ? (
          <>
            <SyncDevicesSection />
            <CalendarSection />
          </>
        ) : null}
        {tab === 'templates' ? (
          <section className="card settings-card">
            <h2>{t('settings.templates')}</h2>
            <TemplateManager specialty={primarySpecialty(specialties)} />
          </section>
        ) : null}
        {tab === 'dental' ? <DentalTab /> : null}
        {tab === 'logs' ? <LogsTab /> : null}
        {tab === 'logs' && access.hasPermission('users:manage') ? <AuditTrail self={user ? { id: user.id, name: `${user.firstName} ${user.lastName}`.trim() || user.email } : null} /> : null}
      </div>
    </div>
  );
}

export default SettingsPage;
