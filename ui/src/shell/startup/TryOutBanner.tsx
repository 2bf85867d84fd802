import { useEffect, useState } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { fill } from '../../i18n/lookup';
import { getTryOutFolder } from '../../api/startup';

/**
 * A try-out (the program started with its keyring in memory) keeps everything in a throw-away folder
 * that goes when the program ends: every screen says so, the sign-in included, so nobody enters a
 * practice's real data into it by mistake.
 */
export function TryOutBanner() {
  const { t } = useLanguage();
  const [folder, setFolder] = useState<string | null>(null);
  useEffect(() => {
    let live = true;
    getTryOutFolder().then(
      (f) => {
        if (live && typeof f === 'string' && f) setFolder(f);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  if (!folder) return null;
  return (
    <div className="tryout-banner" role="status" data-testid="tryout-banner">
      <strong>{t('startup.tryOutTitle')}</strong> <span>{fill(t('startup.tryOutBody'), { folder })}</span>
    </div>
  );
}
