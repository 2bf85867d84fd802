import type { ReactNode } from 'react';
import { Navigate, useLocation } from 'react-router';
import { useLanguage } from '../../i18n/LanguageProvider';
import { useAuth } from '../auth/AuthProvider';
import { setHolds, useAccess } from '../providers/AccessProvider';
import { permissionForPath } from '../routePermissions';
import { BlockingLoader } from '../startup/BlockingLoader';

/** A page only for a signed-in member holding the path's permission. */
export function RouteGuard({ permission, children }: { permission?: string; children: ReactNode }) {
  const { t } = useLanguage();
  const auth = useAuth();
  const access = useAccess();
  const location = useLocation();
  if (auth.isLoading) return <BlockingLoader label={t('common.authenticating')} />;
  if (!auth.isAuthenticated) return <Navigate to="/login" replace />;
  const needed = permission ?? permissionForPath(location.pathname);
  if (needed && !setHolds(access.permissions, needed)) {
    return (
      <div className="page access-denied" role="alert">
        <h1>{t('errors.accessDenied')}</h1>
        <p>{t('errors.noPermission')}</p>
      </div>
    );
  }
  return <>{children}</>;
}
