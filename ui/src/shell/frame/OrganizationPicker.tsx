import { useState } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { Button } from '../../shared/Button';
import { Icon } from '../../shared/Icon';
import { useAuth } from '../auth/AuthProvider';
import { useBranding } from '../providers/BrandingProvider';
import { useOrganizations, type Organization } from '../providers/OrganizationProvider';

const ROLES = new Set(['owner', 'admin', 'member', 'readonly']);

export function RoleBadge({ role }: { role: string }) {
  const { t } = useLanguage();
  const known = ROLES.has(role) ? role : 'member';
  return <span className={`role-badge role-${known}`}>{t(`organization.role.${known}`)}</span>;
}

export function selectionErrorText(e: unknown, t: (k: string, f?: string) => string): string {
  if (e instanceof Error) return e.message === 'ORG_NOT_FOUND' ? t('organization.errorNotFound') : e.message;
  return t('organization.errorSelectFailed');
}

/** Chooses which of the account's organizations to work in. */
export function OrganizationPicker({ onChosen }: { onChosen: () => void }) {
  const { t } = useLanguage();
  const orgs = useOrganizations();
  const auth = useAuth();
  const logo = useBranding()?.branding.logo_path;
  const [chosen, setChosen] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const go = async () => {
    if (!chosen) return;
    setBusy(true);
    setError(null);
    try {
      await orgs.selectOrganization(chosen);
      onChosen();
    } catch (e) {
      setError(selectionErrorText(e, t));
    } finally {
      setBusy(false);
    }
  };

  const card = (o: Organization) => (
    <label key={o.id} className={`org-card${chosen === o.id ? ' selected' : ''}`}>
      <input type="radio" name="organization" value={o.id} checked={chosen === o.id} onChange={() => setChosen(o.id)} className="sr-only" />
      <span className="brand-badge" aria-hidden="true">
        {(o.name.trim()[0] ?? '?').toUpperCase()}
      </span>
      <span className="org-card-text">
        <strong>{o.name}</strong>
        {o.businessName && <span className="muted small">{o.businessName}</span>}
        <span className="muted small">{o.slug}</span>
      </span>
      <RoleBadge role={o.role} />
    </label>
  );

  return (
    <main className="centered-screen">
      <div className="card picker">
        {logo ? <img src={logo} alt="" className="picker-logo" /> : <div className="brand-badge brand-badge-lg" aria-hidden="true"><Icon name="organizations" /></div>}
        <h1>{t('organization.selectTitle')}</h1>
        <p className="muted">{t('organization.selectSubtitle')}</p>
        <p>{t('organization.selectDescription')}</p>
        <fieldset className="org-list">
          <legend className="sr-only">{t('organization.selectTitle')}</legend>
          {orgs.organizations.map(card)}
        </fieldset>
        {(error ?? orgs.error) && (
          <p className="form-error" role="alert">
            {error ?? orgs.error}
          </p>
        )}
        <div className="row">
          <Button variant="primary" disabled={!chosen} busyText={busy ? t('organization.selecting') : null} onClick={go}>
            {t('organization.continue')}
          </Button>
          <Button onClick={() => void auth.logout()}>{t('organization.signOut')}</Button>
        </div>
      </div>
    </main>
  );
}
