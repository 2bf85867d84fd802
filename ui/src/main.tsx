import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './shell/bridge';
import { loadCatalogue } from './i18n/catalogue';
import { chooseLanguage } from './i18n/language';
import { App } from './shell/App';
import { installGlobalBehaviour } from './shell/globalBehaviour';
import { startFrontendLogging } from './shell/logger';
import './styles.css';

startFrontendLogging();
installGlobalBehaviour();
// The chosen language's texts come first, so the first screen is drawn in its words.
const render = () =>
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <App />
    </StrictMode>,
  );
loadCatalogue(chooseLanguage()).then(render, (e: unknown) => {
  console.error('[language] the texts could not be loaded', e);
  void loadCatalogue('en').finally(render);
});
