import { useLanguage } from '../../i18n/LanguageProvider';
import { useAuth } from '../../shell/auth/AuthProvider';
import { useBranding } from '../../shell/providers/BrandingProvider';

/** The landing page after sign-in; its cards and lists arrive with the dashboard's own data. */
export default function DashboardPage() {
  const { t } = useLanguage();
  const { user } = useAuth();
  const practice = useBranding()?.branding.practice_name?.trim();
  return (
    <div className="page" data-testid="dashboard">
      <header className="page-header">
        <h1>{t('nav.dashboard')}</h1>
        <p className="muted">{practice || t('sidebar.practiceFallback')}</p>
      </header>
      {user && <p className="muted">{user.firstName || user.email}</p>}
    </div>
  );
}
