import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './shell/bridge';
import { App } from './shell/App';
import { installGlobalBehaviour } from './shell/globalBehaviour';
import { startFrontendLogging } from './shell/logger';
import './styles.css';

startFrontendLogging();
installGlobalBehaviour();
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
