import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import './shell/bridge';
import { App } from './shell/App';
import { startFrontendLogging } from './shell/logger';
import './styles.css';

startFrontendLogging();
createRoot(document.getElementById('root')!).render(
  <StrictMode>
    <App />
  </StrictMode>,
);
