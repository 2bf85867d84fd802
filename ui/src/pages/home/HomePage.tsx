import { useEffect, useState } from 'react';
import { useLanguage } from '../../i18n/LanguageProvider';
import { hasHost } from '../../shell/bridge';
import { invokeCommand } from '../../shell/commands';
import { LoadingView } from '../../shared/LoadFailedBanner';

/** The first screen until the start-up sequence and the pages arrive. */
export function HomePage() {
  const { t } = useLanguage();
  const [state, setState] = useState<'checking' | 'ready' | 'offline'>(() => (hasHost() ? 'checking' : 'offline'));
  const [startupError, setStartupError] = useState<string | null>(null);

  useEffect(() => {
    if (!hasHost()) return;
    let live = true;
    invokeCommand<string | null>('get_startup_error').then(
      (text) => {
        if (!live) return;
        setStartupError(text || null);
        setState('ready');
      },
      () => live && setState('ready'),
    );
    return () => {
      live = false;
    };
  }, []);

  if (state === 'checking') return <LoadingView />;
  return (
    <main className="home" data-testid="home">
      <h1>Kalvoro</h1>
      {startupError ? (
        <div role="alert">
          <h2>{t('errors.startupFailed', 'Kalvoro could not start')}</h2>
          <p>{startupError}</p>
        </div>
      ) : (
        <p>{state === 'offline' ? t('errors.somethingWentWrong', 'Something went wrong') : t('nav.dashboard', 'Dashboard')}</p>
      )}
    </main>
  );
}
